#pragma once
// The start routine: the toolkit's look and language, the one server client, the login
// window as the root, and the event loop until that window is destroyed.

namespace api {
class ApiClient;
}

namespace ui {

// Installs the toolkit's message handler, before the QApplication exists: fatal and
// critical messages (a display that cannot be opened, say) go to error.log with the
// date, as the crash log writes; the rest are dropped, as the program shows no console.
void log_toolkit_failures();

// Takes the station's lock in the data folder: one station per data folder, whichever
// operator's account runs it. When another station holds it, or the lock cannot be
// taken at all (the account may not write the data folder), says so in Spanish and
// returns false; never throws.
bool claim_station();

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
