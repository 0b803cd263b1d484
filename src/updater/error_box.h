// The window's modal message boxes: the error box the device operations report through and an
// information box for advice to the user.
#pragma once

#include <string>

// Shows a modal error box (title "Error", one OK button) centred on the screen; returns when the
// user has closed it.
void ShowErrorBox(const std::u16string& message);

// Shows a modal information box with a UTF-8 text, centred on the screen.
void ShowInformationBox(const std::string& message);
