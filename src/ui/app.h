#pragma once
// The start routine: the toolkit's look and language, the one server client, the login
// window as the root, and the event loop until that window is destroyed.

namespace api {
class ApiClient;
}

namespace ui {

// Fusion with the light palette, Qt's Spanish texts and the window icon; once per
// application, on the QApplication that already exists.
void prepare_toolkit();

// Runs the station on the existing QApplication and returns when the login window has
// been destroyed, after closing the client. Failures pass on to the entry point's guard.
void run_app();

// The login window over `api` and the event loop; returns when the login window has been
// destroyed (by closing it from its frame, or by the scan window's logout).
void run_station(api::ApiClient& api);

}  // namespace ui
