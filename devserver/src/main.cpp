// Development attendance server: serves the station's REST protocol over HTTPS on
// loopback, and prints ID cards of its demo people.

#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cards.h"
#include "db.h"
#include "files.h"
#include "server.h"
#include "text.h"

namespace {

constexpr const char* USAGE = R"(usage:
  devserver [serve] --data DIR [--port N] [--bind ADDR] [--http] [--test-mode]
                    [--token-hours N] [--quiet]
      Serves the attendance API. On first start DIR gets the database (with demo
      data), the token signing key, and a CA and server certificate; clients trust
      DIR/ca.pem. --port 0 picks a free port. --bind defaults to 127.0.0.1.
      --test-mode enables the fault switches under /_test/.
  devserver card --data DIR --id N [--out FILE]
      Writes the ID card (QR code and name) of user N as a PNG (default card-N.png).
  devserver card --data DIR --sheet [--out PREFIX]
      Writes A4 sheets of every person's card: PREFIX-1.png, PREFIX-2.png, ...
      (default PREFIX: cards).
)";

// Exit status 2 means a wrong command line; failures while making cards give 1.
int usage_error(const std::string& message) {
    std::cerr << "devserver: " << message << "\n\n" << USAGE;
    return 2;
}

// The whole string must be the number: "80x", "+80", " 80" and an empty string are refused, as is
// a value that overflows int or lies outside lo to hi.
std::optional<int> to_int(const std::string& s, int lo, int hi) {
    int v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
    return v;
}

int run_card(const std::vector<std::string>& args) {
    std::string data, out, id_text;
    bool sheet = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that needs a value but stands last fails its test and falls through to the
        // usage error. Otherwise the next argument is taken as the value, whatever it looks like.
        const bool has_value = i + 1 < args.size();
        if (a == "--data" && has_value)
            data = args[++i];
        else if (a == "--id" && has_value)
            id_text = args[++i];
        else if (a == "--out" && has_value)
            out = args[++i];
        else if (a == "--sheet")
            sheet = true;
        else
            return usage_error("unknown or incomplete option " + a);
    }
    if (data.empty()) return usage_error("--data is required");
    // Equal sides mean both were given or neither was; exactly one of --id and --sheet passes.
    if (sheet == !id_text.empty()) return usage_error("give either --id N or --sheet");
    try {
        devserver::ensure_private_dir(data);
        // Opening creates the database with its demo people if it is new, so cards can be printed
        // before the server has ever run.
        devserver::Database db(std::filesystem::path(data) / "asistencia.db");
        const auto users = db.usuarios();
        if (sheet) {
            for (const auto& f : devserver::write_card_sheets(users, out.empty() ? "cards" : out)) {
                std::cout << f.string() << "\n";
            }
            return 0;
        }
        // Checked only on the --id path, and after the database was opened, so a malformed id
        // still leaves a new data directory behind.
        const auto id = devserver::parse_id(id_text);
        if (!id) return usage_error("--id must be a positive whole number");
        for (const auto& u : users) {
            if (u.id != *id) continue;
            // Without --out the name comes from the stored id and is relative to the working
            // directory, not to the data directory: id 7 gives card-7.png.
            const std::string file = out.empty() ? "card-" + std::to_string(u.id) + ".png" : out;
            devserver::write_card_png(u, file);
            std::cout << file << "\n";
            return 0;
        }
        std::cerr << "devserver: no user with id " << *id << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "devserver: " << e.what() << "\n";
        return 1;
    }
}

// Fills the options from the arguments and hands over to run_server, whose result becomes the exit
// status. A repeated option overrides the earlier one, and the first bad argument ends the run
// before anything is started.
int run_serve(const std::vector<std::string>& args) {
    devserver::ServerOptions opt;
    bool have_data = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--data" && has_value) {
            opt.data_dir = args[++i];
            have_data = true;
        } else if (a == "--port" && has_value) {
            // 0 is let through because it asks for a free port.
            const auto p = to_int(args[++i], 0, 65535);
            if (!p) return usage_error("--port must be 0 to 65535");
            opt.port = *p;
        } else if (a == "--bind" && has_value) {
            opt.bind = args[++i];
        } else if (a == "--token-hours" && has_value) {
            // The upper limit is one year of 365 days, 24 * 365 = 8760 hours.
            const auto h = to_int(args[++i], 1, 24 * 365);
            if (!h) return usage_error("--token-hours must be 1 to 8760");
            opt.token_hours = *h;
        } else if (a == "--http") {
            opt.https = false;
        } else if (a == "--test-mode") {
            opt.test_mode = true;
        } else if (a == "--quiet") {
            opt.quiet = true;
        } else {
            return usage_error("unknown or incomplete option " + a);
        }
    }
    if (!have_data) return usage_error("--data is required");
    return devserver::run_server(opt);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "-h" || args[0] == "--help") {
        std::cout << USAGE;
        // Asking for help is a success; giving no arguments prints the same text but counts as a
        // usage error.
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "card") return run_card({args.begin() + 1, args.end()});
    if (args[0] == "serve") return run_serve({args.begin() + 1, args.end()});
    // Without a subcommand the first argument is already an option, so none is cut off. A mistyped
    // subcommand lands here too and is reported as an unknown option.
    return run_serve(args);
}
