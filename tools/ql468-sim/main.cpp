// ql468-sim: serves one or more simulated Ql468 receivers on loopback addresses until Ctrl+C, a stop
// request (SIGTERM), the end of its terminal or console (SIGHUP, console close) or for a given time. Used by the
// README's main command, the example host and anyone trying the SDK without hardware.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Signals.h"
#include "platform/SysError.h"
#include "ql468-sim/Ql468Sim.h"

namespace {

// Turns the command line into one configuration per loopback address, starts a simulated device
// for each and keeps them running until a stop request or the time limit. The console handler is
// installed before the first device starts and talks to main through one shared state: the handler
// sets the request, and main answers with a done flag once the devices are stopped and the summary
// is flushed. A separate output mutex keeps the trace lines of the devices apart from each other
// and from main's own output.
const char kUsage[] =
    "usage: ql468-sim [options]\n"
    "  --ip A               serve a device on loopback address A (repeatable; default 127.0.0.1)\n"
    "  --devices N          serve N devices on 127.0.0.1 .. 127.0.0.N\n"
    "  --port P             control port (default 15001)\n"
    "  --discovery-port P   port of the \"dev_find\" listener on 127.255.255.255, or on 0.0.0.0 where\n"
    "                       the system refuses the broadcast address (Windows) (default: the control port)\n"
    "  --no-discovery       no broadcast listener (\"dev_find\" to the control port is still answered)\n"
    "  --tuners N           tuners, one RTP stream each (default 4)\n"
    "  --outputs N          play channels from the host (default 1)\n"
    "  --rate HZ            sample rate, 48000 or 44100 (default 48000)\n"
    "  --audio-protocol N   audio protocol version; below 2 uses payload types 72/74 (default 2)\n"
    "  --rtp-port P         first play port, channel i at P + 2i (default: the system picks)\n"
    "  --unit-id TEXT       unit id of the first device, further devices get -2, -3, ... appended\n"
    "                       (default SIM468-0001, SIM468-0002, ...)\n"
    "  --seconds N          stop after N seconds (default: run until Ctrl+C)\n"
    "  --verbose            print every message the devices receive\n"
    "  --help               this text\n";

// text may be null, which is how a missing option value arrives. The end pointer refuses trailing
// characters as in "12x", and the test for a minus sign is needed because strtoul accepts one and
// wraps the value. out is written only on success.
bool ParseUint(const char* text, unsigned long max, unsigned long& out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || text[0] == '-' || v > max) return false;
    out = v;
    return true;
}

// The stop request, set by the console-event handler, which the platform layer calls on a thread of its
// own. Never destroyed: a handler may still be waiting in it while the process exits.
struct StopState {
    // Guards both flags.
    std::mutex mu;
    // Serves both directions, main waiting for requested and the handler for done, so each wait
    // has its own predicate.
    std::condition_variable cv;
    bool requested = false;
    bool done = false;  // the devices are stopped and the summary is written
};
// The first call creates the state. C++ makes the initialisation of a local static thread-safe, so
// it does not matter whether main or the handler thread gets here first.
StopState& Stopping() {
    static StopState* state = new StopState;
    return *state;
}

// Returns false for events it does not handle. The wait on a console close releases the mutex,
// which main needs to see the request and later to set done.
bool OnConsoleEvent(unsigned event) {
    if (event != plat::ConsoleInterrupt && event != plat::ConsoleBreak && event != plat::ConsoleClose) return false;
    StopState& s = Stopping();
    std::unique_lock lk(s.mu);
    s.requested = true;
    s.cv.notify_all();
    // When the console goes away, the system ends the process as soon as the handler returns (and gives
    // the handler a few seconds): the handler waits until the devices are stopped and the summary is out.
    if (event == plat::ConsoleClose) s.cv.wait_for(lk, std::chrono::seconds(4), [&] { return s.done; });
    return true;
}

// Status 2 marks a usage error; main returns 1 when the handler or a device cannot be set up.
int Fail(const std::string& why) {
    std::fprintf(stderr, "ql468-sim: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> ips;
    // These defaults are repeated in the usage text, so the two must change together.
    unsigned long devices = 0, port = 15001, tuners = 4, outputs = 1, rate = 48000, protocol = 2, rtpPort = 0,
                  seconds = 0, discoveryPort = 0;
    bool discovery = true, discoveryPortGiven = false, verbose = false;
    std::string unitId;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Null for the last argument. An --ip or --unit-id without a value then fails its
        // condition and ends in the final branch as incomplete.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Skips the value only after it parsed, so that the loop does not take it for the next
        // option.
        auto num = [&](unsigned long max, unsigned long& out) {
            if (!ParseUint(v, max, out)) return false;
            ++i;
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--ip" && v) {
            ips.push_back(v);
            ++i;
        } else if (a == "--devices") {
            if (!num(254, devices) || devices == 0) return Fail("--devices takes 1 to 254");
        } else if (a == "--port") {
            if (!num(65535, port) || port == 0) return Fail("--port takes 1 to 65535");
        } else if (a == "--discovery-port") {
            if (!num(65535, discoveryPort) || discoveryPort == 0) return Fail("--discovery-port takes 1 to 65535");
            discoveryPortGiven = true;
        } else if (a == "--no-discovery") {
            discovery = false;
        } else if (a == "--tuners") {
            if (!num(64, tuners)) return Fail("--tuners takes 0 to 64");
        } else if (a == "--outputs") {
            if (!num(64, outputs)) return Fail("--outputs takes 0 to 64");
        } else if (a == "--rate") {
            // The maximum only bounds the parse; the two comparisons decide.
            if (!num(192000, rate) || (rate != 48000 && rate != 44100)) return Fail("--rate takes 48000 or 44100");
        } else if (a == "--audio-protocol") {
            if (!num(1000, protocol)) return Fail("--audio-protocol takes a small number");
        } else if (a == "--rtp-port") {
            if (!num(65535, rtpPort)) return Fail("--rtp-port takes 0 to 65535");
        } else if (a == "--unit-id" && v) {
            unitId = v;
            ++i;
        } else if (a == "--seconds") {
            // The limit is one year, 31536000 seconds. 0 is accepted and means no time limit, like
            // leaving the option out.
            if (!num(86400 * 365, seconds)) return Fail("--seconds takes a number of seconds");
        } else if (a == "--verbose") {
            verbose = true;
        } else {
            return Fail("unknown or incomplete option '" + a + "'");
        }
    }
    if (!ips.empty() && devices != 0) return Fail("use either --ip or --devices");
    if (devices != 0)
        for (unsigned long d = 1; d <= devices; ++d) ips.push_back("127.0.0." + std::to_string(d));
    if (ips.empty()) ips.push_back("127.0.0.1");
    // Done after the loop, so that --port also sets the discovery port when it comes later on the
    // command line.
    if (!discoveryPortGiven) discoveryPort = port;

    // Ctrl+C and stop requests end the run through the handler, before any device starts.
    if (unsigned code = plat::InstallConsoleEventHandler(&OnConsoleEvent)) {
        std::fprintf(stderr, "ql468-sim: cannot handle Ctrl+C: %s\n", plat::ErrorText(code).c_str());
        return 1;
    }

    // Declared before sims and therefore destroyed after them, because the trace callbacks hold a
    // reference to it.
    std::mutex outMu;
    std::vector<std::unique_ptr<sim::Ql468Sim>> sims;
    for (size_t d = 0; d < ips.size(); ++d) {
        sim::Ql468SimConfig c;
        c.ip = ips[d];
        c.control_port = static_cast<uint16_t>(port);
        // With --no-discovery the field keeps its default; the status output below takes 0 as no
        // listener.
        if (discovery) c.discovery_port = static_cast<uint16_t>(discoveryPort);
        if (unitId.empty()) {
            char id[32];
            std::snprintf(id, sizeof id, "SIM468-%04zu", d + 1);
            c.unit_id = id;
        } else {
            // The first device keeps the text unchanged: LAB gives LAB, LAB-2, LAB-3.
            c.unit_id = d == 0 ? unitId : unitId + "-" + std::to_string(d + 1);
        }
        c.tuners = static_cast<uint32_t>(tuners);
        c.outputs = static_cast<uint32_t>(outputs);
        c.sample_rate = static_cast<uint32_t>(rate);
        c.audio_protocol = static_cast<uint32_t>(protocol);
        c.rtp_port = static_cast<uint16_t>(rtpPort);
        if (verbose) {
            std::string tag = ips[d];
            // The tag is captured by value, as the local string ends with this loop pass while the
            // callback lives on in the device.
            c.trace = [&outMu, tag](const std::string& line) {
                std::lock_guard lk(outMu);
                std::printf("[%s] %s\n", tag.c_str(), line.c_str());
                std::fflush(stdout);
            };
        }
        auto s = std::make_unique<sim::Ql468Sim>(std::move(c));
        if (!s->Start()) {
            // The configuration has been moved into the device, so the address comes from ips.
            // Returning here also destroys the devices already started.
            std::fprintf(stderr, "ql468-sim: cannot serve %s: %s\n", ips[d].c_str(), s->LastError().c_str());
            return 1;
        }
        sims.push_back(std::move(s));
    }

    {
        // With --verbose the devices may already be printing trace lines.
        std::lock_guard lk(outMu);
        for (const auto& s : sims) {
            auto c = s->Config();
            // The RTP port is asked of the device, since the configured value may be 0 for a port
            // picked by the system.
            std::printf("ql468-sim: %s \"%s\" at %s (rtp port %u, %u tuners, %u outputs, %u Hz, payload type %u)",
                        c.unit_type.c_str(), c.unit_id.c_str(), s->ControlAddr().ToString().c_str(), s->RtpPort(),
                        c.tuners, c.outputs, c.sample_rate, sim::PayloadTypeFor(c.sample_rate, c.audio_protocol));
            if (c.discovery_port) std::printf(", discovery %s", s->DiscoveryAddr().ToString().c_str());
            std::printf("\n");
        }
        if (seconds)
            std::printf("ql468-sim: ready; stopping after %lu s or on Ctrl+C\n", seconds);
        else
            std::printf("ql468-sim: ready; Ctrl+C stops\n");
        // Output to a pipe is normally held in a buffer; the flush lets a waiting program see the
        // ready line at once.
        std::fflush(stdout);
    }

    StopState& stopping = Stopping();
    {
        // The predicate is tested before sleeping, so a stop request that came during startup ends
        // the wait immediately.
        std::unique_lock lk(stopping.mu);
        if (seconds)
            stopping.cv.wait_for(lk, std::chrono::seconds(seconds), [&] { return stopping.requested; });
        else
            stopping.cv.wait(lk, [&] { return stopping.requested; });
    }

    // All devices stop before outMu is taken, as their trace callbacks need that mutex, and before
    // the counters are read for the summary.
    for (auto& s : sims) s->Stop();
    std::lock_guard lk(outMu);
    for (const auto& s : sims) {
        auto c = s->Counters();
        std::printf("ql468-sim: %s: %llu messages received, %llu malformed, %llu RTP blocks sent, %llu play packets\n",
                    s->Config().ip.c_str(), static_cast<unsigned long long>(c.accepted),
                    static_cast<unsigned long long>(c.malformed), static_cast<unsigned long long>(c.rtp_blocks),
                    static_cast<unsigned long long>(c.play_packets));
    }
    // Must come before done is set: after a console close the process may end as soon as the
    // handler returns, and buffered text would be lost.
    std::fflush(stdout);
    {
        // Setting the flag under the mutex keeps the handler from missing it between testing its
        // predicate and going to sleep.
        std::lock_guard slk(stopping.mu);
        stopping.done = true;
    }
    stopping.cv.notify_all();
    return 0;
}
