// One QApplication for a test process.
#pragma once

// Creates the process's QApplication the first time (platform "offscreen" unless one is chosen).
void EnsureTestApplication();
