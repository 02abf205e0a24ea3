// relay_main - the test relay program: a POP3 and/or SMTP relay around the mail session,
// with the stand-in filtering run, plus two helpers for test scripts.
//
//   engine_relay serve [--pop3 PORT] [--smtp PORT] [--recv-size N] [--peek]
//                      [--run-hold-ms N] [--refused-close-delay-ms N] [--debug]
//       Relays 127.0.0.1 ports to the POP3/SMTP servers on those ports (--debug: with the
//       debug mode on, so that sessions log every command and receive). Prints one line
//       {"pop3": P, "smtp": S} once listening, then one line per finished run
//       ("run-end <account> <approved>" or "run-failed <account> <why>"). Ends at end of
//       input on stdin or at SIGTERM/SIGINT.
//   engine_relay account --name N --user U --server S --email E [--smtp-server S]
//                        [--password P] [--disabled] [--keep-disabled]
//       Adds or replaces the account of that name in the account list.
//   engine_relay busy NAME
//       Exit status 0 when a named mutex of that name exists, 1 when not.
//
// Folders come from the RUV_* environment variables, as in every program of the system.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/outward.h"
#include "engine/run/run_launch.h"
#include "engine/session/session.h"
#include "fake_run.h"
#include "platform/named_mutex.h"
#include "platform/registry.h"
#include "relay.h"
#include "ruvutils/ruvutils.h"
#include "ruvutils/settings_catalog.h"

using namespace ruvutils;

namespace {

volatile sig_atomic_t g_stop = 0;

void onSignal(int) {
    g_stop = 1;
}

std::mutex g_outLock;

void say(const std::string& line) {
    std::lock_guard<std::mutex> g(g_outLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// --name value pairs and bare --flags.
std::map<std::string, std::string> options(int argc, char** argv, int from) {
    std::map<std::string, std::string> out;
    for (int i = from; i < argc; ++i) {
        std::string key = argv[i];
        if (key.rfind("--", 0) != 0)
            continue;
        if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0)
            out[key] = argv[++i];
        else
            out[key] = "";
    }
    return out;
}

int serve(const std::map<std::string, std::string>& opt) {
    auto number = [&](const char* key, long fallback) {
        auto it = opt.find(key);
        return it == opt.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
    };
    if (opt.count("--debug") != 0) {
        platform::RegKey product;
        if (product.create(platform::Hive::LocalMachine, ruvutils::settings::kProductKey) !=
                platform::kRegSuccess ||
            product.setDword(ruvutils::settings::kDebug.value, 1) != platform::kRegSuccess) {
            std::fprintf(stderr, "engine_relay: cannot switch the debug mode on\n");
            return 1;
        }
    }
    relay::FakeRunOptions runOptions;
    runOptions.holdAfter = std::chrono::milliseconds(number("--run-hold-ms", 0));
    runOptions.notify = say;
    auto runs = std::make_unique<relay::FakeRuns>(runOptions);
    engine::installOutward(runs->door());
    engine::Timings timings = engine::timings();
    timings.refusedCloseDelay = std::chrono::milliseconds(number("--refused-close-delay-ms", 3000));
    engine::setTimings(timings);

    std::vector<std::unique_ptr<relay::MailRelay>> relays;
    std::string ready = "{";
    for (const auto& [key, type] : {std::pair<const char*, uint16_t>{"--pop3", 1},
                                    std::pair<const char*, uint16_t>{"--smtp", 2}}) {
        long upstream = number(key, 0);
        if (upstream <= 0)
            continue;
        relay::RelayOptions o;
        o.sessionType = type;
        o.upstreamPort = static_cast<uint16_t>(upstream);
        o.receiveSize = static_cast<size_t>(number("--recv-size", 4096));
        o.peekFirst = opt.count("--peek") != 0;
        relays.push_back(std::make_unique<relay::MailRelay>(o));
        if (!relays.back()->start()) {
            std::fprintf(stderr, "engine_relay: cannot listen\n");
            return 1;
        }
        if (ready.size() > 1)
            ready += ", ";
        ready += std::string("\"") + (type == 1 ? "pop3" : "smtp") +
                 "\": " + std::to_string(relays.back()->port());
    }
    if (relays.empty()) {
        std::fprintf(stderr, "engine_relay: give --pop3 and/or --smtp\n");
        return 2;
    }
    say(ready + "}");

    struct sigaction sa {};
    sa.sa_handler = onSignal;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    while (!g_stop) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) {
            char b[256];
            if (::read(0, b, sizeof b) <= 0)
                break;
        }
    }
    for (auto& r : relays)
        r->stop();
    runs->join();
    engine::installOutward(nullptr);
    return 0;
}

int account(const std::map<std::string, std::string>& opt) {
    auto get = [&](const char* key) {
        auto it = opt.find(key);
        return it == opt.end() ? std::string() : it->second;
    };
    EmailAccount a;
    a.accountName = toCi(get("--name"));
    a.pop3Account = toCi(get("--user"));
    a.pop3Server = toCi(get("--server"));
    a.emailAddress = toCi(get("--email"));
    a.smtpServer = toCi(opt.count("--smtp-server") ? get("--smtp-server") : get("--server"));
    a.pop3Password = get("--password");
    a.application = "Other";
    a.enabled = opt.count("--disabled") == 0;
    a.keepDisabled = opt.count("--keep-disabled") != 0;
    EmailAccountSet set;
    loadAccountSet(set);
    if (EmailAccount* old = set.findByAccountName(a.accountName))
        *old = a;
    else
        set.add(a);
    return saveAccountSet(set) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "serve")
        return serve(options(argc, argv, 2));
    if (verb == "account")
        return account(options(argc, argv, 2));
    if (verb == "busy" && argc == 3)
        return platform::NamedMutex::exists(argv[2]) ? 0 : 1;
    std::fprintf(stderr, "usage: engine_relay serve|account|busy ...\n");
    return 2;
}
