// The program's modal message boxes on Windows, in the dark theme: a window of our own, since a
// system MessageBox cannot be dark. Each box is owned by the program's main window (which it
// disables while it is up), centred on the work area, with an icon, the text and one OK button.
#pragma once

#include <windows.h>

#include <string>

enum class BoxKind { Error, Warning, Information };

inline constexpr wchar_t kMessageBoxClass[] = L"KestoMessageBox";
inline constexpr int kBoxIconId = 100;
inline constexpr int kBoxTextId = 101;  // the OK button is IDOK

// Shows the box and returns when the user has closed it. The owner is the thread's main window
// (its enabled, unowned top-level window) when none is given.
void ShowMessageBox(BoxKind kind, const std::wstring& title, const std::wstring& text, HWND owner = nullptr);

// The error box the device operations report through: title "Error", error icon.
void ShowErrorBox(const std::u16string& message);

// Advice for the user (UTF-8) in an information box.
void ShowInformationBox(const std::string& message);

// UTF-8 to the platform's UTF-16.
std::wstring WideFromUtf8(const std::string& text);
