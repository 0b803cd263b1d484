// The program's dark look, "Charcoal Dark Slate": Qt's Fusion style with a charcoal and slate
// palette, applied to the whole application so the main window and every message box share it.
#pragma once

#include <QPalette>

class QApplication;

// The palette of the theme; every colour group is set, the disabled one visibly dimmer.
QPalette CharcoalDarkSlatePalette();

// Switches the application to Fusion with the theme's palette. Returns false when the Fusion
// style is unavailable; the program then goes on with the platform's look.
bool ApplyCharcoalDarkSlateTheme(QApplication& app);
