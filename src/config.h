#pragma once
// Every constant of the station, each with the reason for its value. Nothing here is
// read from a file, the environment or the command line: a different value is a
// different build.

#include <filesystem>
#include <string_view>

namespace config {

// ---- Directories, worked out once by init_paths() before anything else runs ----

// Where the read-only resources lie (the development tree, or beside the executable).
extern const std::filesystem::path& BASE_DIR;
// The directory that holds the executable; the data directory lives beside it.
extern const std::filesystem::path& APP_DIR;
// The logo and the PDF export's font; a development run uses its build tree's, where the
// build gathers them.
extern const std::filesystem::path& ASSETS_DIR;
// Everything the station writes: session, preferences, offline store, crash log, exports.
extern const std::filesystem::path& DATA_DIR;
extern const std::filesystem::path& SESSION_FILE;

// Production start: from the executable's real location (links resolved). A build run
// from its development tree uses the tree's root for both directories.
void init_paths();
// Test-only: puts BASE_DIR and APP_DIR at `app_dir`, so DATA_DIR is `app_dir`/data.
void init_paths_for_tests(const std::filesystem::path& app_dir);

// ---- Process ----

// Allocator arenas where the C library keeps one per thread (glibc). The station's
// threads come and go (a worker per request), and each arena they leave keeps its free
// memory: over a streaming soak 22 arenas held about 30 MiB free, and two gave back
// about 14 MiB at no processor cost.
inline constexpr int MALLOC_ARENAS = 2;

// ---- Server ----

// Deployment setting: the attendance server's base URL (trailing "/" ignored).
extern const std::string_view API_BASE_URL;
// Deployment setting: an extra CA bundle trusted besides the system roots; empty for none.
extern const std::string_view API_CA_FILE;
// Deployment setting: the proxy every request goes through, as a URL; empty for none.
// The environment's proxy variables are never read.
extern const std::string_view API_HTTP_PROXY;
// Time-out of every server request except the reachability probe.
inline constexpr double HTTP_TIMEOUT = 40.0;
// The probe runs before every operation and on the status line: it must fail fast.
inline constexpr double PROBE_TIMEOUT = 5.0;
// The probe's connection phase (name, TCP and TLS handshakes): a server behind a network
// that drops packets never answers, and that must cost far less than the 5 s a server that
// connects but answers slowly is given. A loopback or LAN server answers a SYN in under a
// millisecond; 2 s still lets one lost SYN be sent again (Linux retries after 1 s) and a
// TLS handshake over a slow link (three round trips of 300 ms) complete.
inline constexpr double PROBE_CONNECT_TIMEOUT = 2.0;
// While a probe has found the server unreachable, operations answer offline without
// probing; this often a probe in the background looks for the server again (counted
// from the end of the last one, so probes never pile up).
inline constexpr int REPROBE_INTERVAL_MS = 3000;
// Largest response body accepted; a list of 500 records is far below it, and a bigger
// body is treated as a connection failure rather than an unbounded allocation.
inline constexpr std::size_t HTTP_MAX_BODY_BYTES = std::size_t{16} * 1024 * 1024;
// Deepest nesting of arrays and objects accepted in an answer: the station's documents
// use three levels, and copying a value nested far deeper overflows the stack.
inline constexpr std::size_t HTTP_MAX_JSON_DEPTH = 64;

// ---- Scanning ----

// Least time between two readings passed on (capture thread, debouncer, scan flow).
inline constexpr int SCAN_COOLDOWN_MS = 800;
// Quiet time after the reader field last changed before its text counts as complete.
inline constexpr int HID_DEBOUNCE_MS = 180;
// Count-down of the OK panel after a successful registration.
inline constexpr int AUTO_OK_SECONDS = 3;
// Automatic mode ignores a card registered this recently: one held in view past the OK
// panel would otherwise be let out again right after being let in.
inline constexpr int AUTO_REPEAT_BLOCK_MS = 10000;
// Frame size asked of the camera; also the largest frame handed whole to the decoder.
inline constexpr int CAMERA_DECODE_WIDTH = 1280;
inline constexpr int CAMERA_DECODE_HEIGHT = 720;
// The preview box; frames are fitted inside it with their aspect kept.
inline constexpr int CAMERA_PREVIEW_WIDTH = 860;
inline constexpr int CAMERA_PREVIEW_HEIGHT = 520;
// MJPG lets USB 2 cameras deliver 1280 x 720 at full rate.
inline constexpr bool CAMERA_USE_MJPG = true;
// Longest wait of a camera read for a frame (Linux capture): a camera's first frame after
// streaming starts, or a dim scene at a few frames a second, comes well within it, and it
// stays below the scanner's wait for its capture thread at stop.
inline constexpr int CAMERA_READ_TIMEOUT_MS = 1000;
// Buffers the camera's driver fills in turn (Linux capture): enough that it always has one
// to fill while the newest frame is being decoded.
inline constexpr int CAMERA_BUFFERS = 4;
// Highest preview hand-off rate; values below 1 count as 1.
inline constexpr int PREVIEW_FPS = 20;
// Presence grid: 6 x 4 cells on a copy at most 320 pixels wide.
inline constexpr int GRID_COLS = 6;
inline constexpr int GRID_ROWS = 4;
inline constexpr int GRID_ANALYSIS_WIDTH = 320;
// Share of a cell's pixels that must be edges for the cell to be active.
inline constexpr double GRID_EDGE_THRESHOLD = 0.035;
// Mean absolute grey-level change that also makes a cell active.
inline constexpr double GRID_DIFF_THRESHOLD = 6.0;
// Consecutive disagreeing frames before presence switches on or off.
inline constexpr int GRID_STABLE_FRAMES = 2;
inline constexpr bool GRID_SHOW_OVERLAY = true;
inline constexpr bool ROI_ENABLED = true;
// Margin around the active cells' box, as a share of the box's own size.
inline constexpr double ROI_MARGIN = 0.12;
// Narrow crops are enlarged to this width: small modules decode better upscaled.
inline constexpr int ROI_MIN_WIDTH = 480;
// No heavy pass starts later than this after a present frame's decode began.
inline constexpr int DECODE_BUDGET_MS = 130;
// With nothing in view only every n-th frame is read.
inline constexpr int DECODE_IDLE_SKIP = 2;
// Least time between the starts of two heavy cycles, so the capture loop keeps its rate.
inline constexpr int DECODE_HEAVY_INTERVAL_MS = 150;
// OpenCV's worker threads while a scanner exists: 1 runs every OpenCV call on the thread
// that makes it, so the decode budget is one core's and the UI keeps the others.
inline constexpr int DECODE_OPENCV_THREADS = 1;
// After the heavy passes, further passes while the budget lasts: a failing frame used to
// leave most of it unused. Off gives back the four heavy passes alone.
inline constexpr bool DECODE_EXTRA_PASSES = true;
// What a pass that has never run is taken to cost, as a multiple of the present frame's
// fast read of what the passes read: each pass's 75th percentile of that ratio on the
// degraded bench set's frames that the fast read misses (bench/qr_decode_bench --costs),
// so the first price scales with the machine and the frame. Priced at the fast read
// alone, the passes dearer than it all start on the first present frame of a card and
// run it past the budget while the camera's next frames go by unread.
inline constexpr double DECODE_FIRST_COST_SHARPEN = 1.9;
inline constexpr double DECODE_FIRST_COST_CLAHE = 2.1;
inline constexpr double DECODE_FIRST_COST_ADAPTIVE = 1.6;
// Nearly nothing without glare (no read), this much with it.
inline constexpr double DECODE_FIRST_COST_DEGLARE = 1.7;
inline constexpr double DECODE_FIRST_COST_ADAPTIVE_WIDE = 2.0;
inline constexpr double DECODE_FIRST_COST_UPSCALED = 7.8;
inline constexpr double DECODE_FIRST_COST_ADAPTIVE_EVEN = 3.0;
inline constexpr double DECODE_FIRST_COST_ADAPTIVE_COARSE = 2.5;
// The present frames of one presence episode are also read together: a reflection that
// moves, blur that comes and goes, noise and compression loss that change from frame to
// frame leave a code that no single frame shows whole. With it, the presence grid also
// looks for a card in frames too dark for its plain test. Off gives back the loop that
// reads each frame alone.
inline constexpr bool DECODE_MULTI_FRAME = true;
// Present frames kept for that, the newest included, at least this far apart in time
// (a reflection that swings is then seen in more places), the newest frame replacing the
// one before it when closer.
inline constexpr int DECODE_MULTI_FRAME_COUNT = 6;
inline constexpr int DECODE_MULTI_FRAME_SPACING_MS = 60;
// With a reflection, the frames are first read together this long after the first of
// them was kept.
inline constexpr int DECODE_MULTI_FRAME_GLARE_MS = 300;
// Frames kept one after the other that lie further apart than this (pixels of the fitted
// frame) are not read together: a card moving that fast is blurred differently in each,
// and the time a combination costs is better spent on the next frame, which may be still.
inline constexpr double DECODE_MULTI_FRAME_STILL_PX = 8.0;
// Frames read together at the least: two frames of a hand that turns while it swings are
// still for each other but blurred, and reading them costs the loop the frames of a stop
// that may follow.
inline constexpr int DECODE_MULTI_FRAME_LEAST = 3;

// ---- Colours ----

inline constexpr std::string_view COLOR_HEADER = "#123B6D";
inline constexpr std::string_view COLOR_ACCENT = "#1565C0";
inline constexpr std::string_view COLOR_OK = "#15803D";
inline constexpr std::string_view COLOR_ERR = "#B91C1C";
inline constexpr std::string_view COLOR_TEAL = "#0F766E";
inline constexpr std::string_view COLOR_BG = "#F1F5F9";
inline constexpr std::string_view COLOR_TEXT = "#0F172A";
inline constexpr std::string_view COLOR_MUTED = "#64748B";
inline constexpr std::string_view COLOR_WHITE = "#FFFFFF";
// Pressed shades of the buttons that have one.
inline constexpr std::string_view COLOR_ACCENT_PRESSED = "#0D47A1";
// Secondary text on the header band.
inline constexpr std::string_view COLOR_HEADER_SOFT = "#DCEBFA";
// The connection line on the header band.
inline constexpr std::string_view COLOR_ONLINE = "#A7F3D0";
inline constexpr std::string_view COLOR_OFFLINE = "#FDBA74";
// The pending-records button.
inline constexpr std::string_view COLOR_WARN = "#B45309";
inline constexpr std::string_view COLOR_WARN_PRESSED = "#92400E";
// Buttons that leave or close (logout, close).
inline constexpr std::string_view COLOR_NEUTRAL = "#475569";
inline constexpr std::string_view COLOR_NEUTRAL_PRESSED = "#334155";
// Buttons that cancel, with dark text.
inline constexpr std::string_view COLOR_CANCEL = "#E2E8F0";
// Panels inside the window: the camera choice and the records filters.
inline constexpr std::string_view COLOR_SECTION = "#EEF4FB";
inline constexpr std::string_view COLOR_TABLE_BG = "#F8FAFC";
// The camera preview and its presence line.
inline constexpr std::string_view COLOR_PREVIEW_BG = "#0F172A";
inline constexpr std::string_view COLOR_PRESENT = "#4ADE80";
inline constexpr std::string_view COLOR_ABSENT = "#94A3B8";

}  // namespace config
