// ql468-example: a host program written against the public SDK header only. It finds Ql468 receivers,
// connects to one, prints its record and tuner values, sets a frequency, shows each tuner's audio level
// for a few seconds, then stops and closes. It exits non-zero when any step failed, and also when the
// audio stopped or came in well below the device's block rate. scripts/demo.sh runs it against the
// simulated device.
#include <kestrune/Ql468Sdk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ExampleText.h"

namespace sdk = Kestrune::SDK;

namespace {

// Goes to stdout for --help and to stderr after a wrong option. The defaults in this text are
// written by hand, so a change to a default in Options has to be repeated here.
const char kUsage[] =
    "usage: ql468-example [options]\n"
    "  --host-ip A          the host's own address (default 127.0.0.1)\n"
    "  --host-port P        the host's control port (default 0: the system chooses)\n"
    "  --broadcast-ip A     where the discovery broadcast goes (default 127.255.255.255)\n"
    "  --broadcast-port P   its port (default 15001)\n"
    "  --device-ip A        connect to this device instead of the first one found\n"
    "  --device-port P      the device's control port (default 15001, or the port it answered from)\n"
    "  --no-find            skip discovery (needs --device-ip)\n"
    "  --rtp-port P         the host's RTP base port; tuner i is received on P + 2 + 2i\n"
    "                       (default 0: the library chooses free ports)\n"
    "  --seconds N          how long to receive audio (default 5)\n"
    "  --freq KHZ           frequency to set on the first tuner, in kHz (default 98700)\n"
    "  --help               this text\n";

// Defaults for a run without arguments. Ports are held as unsigned, and ParseOptions limits each
// to 65535, so the later casts to uint16_t in main lose nothing.
struct Options {
    std::string host_ip = "127.0.0.1";
    unsigned host_port = 0;
    std::string broadcast_ip = "127.255.255.255";
    unsigned broadcast_port = 15001;
    std::string device_ip;
    unsigned device_port = 0;  // 0: the port the device answered from, else 15001
    bool find = true;
    unsigned rtp_port = 0;  // 0: the library chooses
    unsigned seconds = 5;
    unsigned freq_khz = 98700;
};

// Accepts plain decimal digits up to max and leaves out unchanged on failure. The first character
// is checked because strtoul itself would skip spaces and accept a sign, turning "-1" into a huge
// value. The check of *end refuses trailing text such as "12x", and a number too long for the type
// comes back as ULONG_MAX, which is above each max passed here.
bool ParseUnsigned(const char* text, unsigned long max, unsigned& out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (*end != '\0' || v > max) return false;
    out = static_cast<unsigned>(v);
    return true;
}

// 0: parsed; otherwise the exit code (1 after --help, 2 on a wrong option).
int ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Null when the option is the last argument. The options that take no value are tested
        // first, so they still work in that place; anything else there is reported as incomplete.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 1;
        } else if (a == "--no-find") {
            o.find = false;
            // Skips the ++i at the end of the loop body, which steps over an option's value;
            // without this the argument after --no-find would be swallowed.
            continue;
        } else if (v == nullptr) {
            ok = false;
        } else if (a == "--host-ip") {
            o.host_ip = v;
        } else if (a == "--host-port") {
            ok = ParseUnsigned(v, 65535, o.host_port);
        } else if (a == "--broadcast-ip") {
            o.broadcast_ip = v;
        } else if (a == "--broadcast-port") {
            // Port 0 is refused because it cannot be a destination; --host-port and --rtp-port
            // accept it, as there it leaves the choice to the system or the library.
            ok = ParseUnsigned(v, 65535, o.broadcast_port) && o.broadcast_port != 0;
        } else if (a == "--device-ip") {
            o.device_ip = v;
        } else if (a == "--device-port") {
            // Zero in device_port means "not given", so it cannot be given as a value.
            ok = ParseUnsigned(v, 65535, o.device_port) && o.device_port != 0;
        } else if (a == "--rtp-port") {
            ok = ParseUnsigned(v, 65535, o.rtp_port);
        } else if (a == "--seconds") {
            ok = ParseUnsigned(v, 3600, o.seconds);
        } else if (a == "--freq") {
            ok = ParseUnsigned(v, 200000, o.freq_khz);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "ql468-example: wrong or incomplete option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
        ++i;
    }
    // Checked after the loop so that the two options may come in either order. main relies on it:
    // without a search the list of found devices is empty, and the address must come from
    // --device-ip.
    if (!o.find && o.device_ip.empty()) {
        std::fprintf(stderr, "ql468-example: --no-find needs --device-ip\n");
        return 2;
    }
    return 0;
}

const char* StateName(sdk::DeviceState s) {
    switch (s) {
        case sdk::Disconnected:
            return "Disconnected";
        case sdk::Connected:
            return "Connected";
        case sdk::RtpActive:
            return "RtpActive";
    }
    return "?";
}

void PrintRecord(const sdk::DeviceInfo& d) {
    std::printf("  unit id           %s\n", d.unit_id.c_str());
    std::printf("  hardware          %u\n", d.hardware);
    std::printf("  firmware          %u\n", d.firmware);
    std::printf("  software          %u\n", d.software);
    std::printf("  audio protocol    %u\n", d.audio_protocol);
    std::printf("  control protocol  %u\n", d.control_protocol);
    std::printf("  device rtp port   %u\n", d.rtp_port);
    std::printf("  tuners            %u\n", d.inputs);
    std::printf("  sample rate       %u Hz\n", d.device_freq);
}

// Reads three arrays with one element per tuner, so tuners must be the device's own count, as main
// takes it from GetRecChansCount. The three reads are independent: when one fails, a note is
// printed and only its part is left out of the tuner lines.
void PrintTuners(sdk::IQl468& dev, uint32_t tuners) {
    std::vector<uint32_t> freqs(tuners);
    std::vector<sdk::Ql468TunerQualityValues> quality(tuners);
    std::vector<sdk::Ql468TunerRdsDataValues> rds(tuners);
    const bool haveFreqs = dev.GetFmFreq(freqs.data(), true);
    const bool haveQuality = dev.GetFmQuality(quality.data(), true);
    const bool haveRds = dev.GetRdsData(rds.data(), true);
    if (!haveFreqs) std::printf("  (the device did not report its frequencies)\n");
    if (!haveQuality) std::printf("  (the device did not report its quality values)\n");
    if (!haveRds) std::printf("  (the device did not report its RDS data)\n");
    for (uint32_t i = 0; i < tuners; ++i) {
        std::printf("  tuner %u:", i + 1);
        // The frequency is in kHz and is split with integers: 98050 gives 98 and 50, and the zero
        // padding prints it as 98.050 MHz.
        if (haveFreqs) std::printf(" %u.%03u MHz", freqs[i] / 1000, freqs[i] % 1000);
        if (haveQuality) {
            const auto& q = quality[i];
            std::printf("  rssi %u snr %u multipath %u pilot %u valid %u", q.rssi, q.snr, q.multipath, q.pilot,
                        q.valid);
        }
        std::printf("\n");
        if (haveRds)
            std::printf("           RDS %s  text %s  time %s\n", example::QuotedUtf8(rds[i].psrv).c_str(),
                        example::QuotedUtf8(rds[i].text).c_str(), example::QuotedUtf8(rds[i].time).c_str());
    }
}

// Audio levels filled on the library's audio thread and read once a second by the main thread.
struct Levels {
    explicit Levels(uint32_t tuners)
        : count(tuners), peaks(new std::atomic<float>[tuners]), audible(new std::atomic<uint64_t>[tuners]) {
        // Before C++20, new[] leaves the atomics without a defined value, so each is set here
        // before the callback can add to it.
        for (uint32_t i = 0; i < tuners; ++i) {
            peaks[i] = 0.0f;
            audible[i] = 0;
        }
    }
    uint32_t count;
    // Highest absolute sample of each tuner since the main thread last took the value and put back
    // zero.
    std::unique_ptr<std::atomic<float>[]> peaks;
    std::unique_ptr<std::atomic<uint64_t>[]> audible;  // blocks in which the tuner had sound
    // Counts callbacks, whether or not they held sound, so that a stopped stream can be told from
    // a silent one.
    std::atomic<uint64_t> blocks{0};

    // Called once per block: buffers 2i and 2i+1 are the two audio channels of tuner i.
    void OnBlock(const std::vector<float*>& recv, uint64_t frames) {
        // Guards both sides: with 5 buffers only 2 complete pairs are read, and buffers beyond the
        // tuner count are ignored. A tuner without a pair gets no audible blocks and so fails the
        // audio check.
        const size_t tuners = std::min<size_t>(count, recv.size() / 2);
        for (size_t t = 0; t < tuners; ++t) {
            // One peak covers both channels of the tuner; a null buffer counts as silence.
            float peak = 0.0f;
            for (size_t c = 2 * t; c < 2 * t + 2; ++c)
                if (recv[c] != nullptr)
                    for (uint64_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(recv[c][f]));
            float old = peaks[t].load(std::memory_order_relaxed);
            // Raises the stored peak without a lock. A failed exchange reloads old, so the loop
            // ends once the stored value is at least as high. If the main thread resets the peak
            // to zero in between, old becomes zero and this block's peak goes into the new window.
            while (peak > old && !peaks[t].compare_exchange_weak(old, peak, std::memory_order_relaxed)) {
            }
            if (peak > 0.0f) audible[t].fetch_add(1, std::memory_order_relaxed);
        }
        // Relaxed order is enough because the counters publish no other data. The main thread may
        // read between the audible counts and this one, which puts one block's counts into
        // different seconds; the margin in kMinShare absorbs that.
        blocks.fetch_add(1, std::memory_order_relaxed);
    }
};

// The audio check. Audio comes at the device's block rate (48000 / 192 = 250 blocks per second at
// 48 kHz). Every full second after the first must bring at least kMinShare of the blocks its length is
// worth, with sound in every tuner in that many blocks, and so must the whole run once the first
// kStartAllowance (ring delay and the device's reaction) is taken off. The first second is only counted
// in the total: it holds the start.
constexpr double kMinShare = 0.8;
// For a run of 5 s at 250 blocks per second, (5 - 0.25) * 250 = 1187.5 blocks are expected, and
// 950 are enough.
constexpr double kStartAllowanceSeconds = 0.25;

// One line for a window that fell short, or empty when it did not.
std::string ShortWindow(const char* what, uint64_t got, double expected) {
    // With 250 blocks expected, 200 pass and 199 give a line. An expected count of zero passes
    // whatever arrived, which is why main tests for a zero block rate separately.
    if (static_cast<double>(got) >= kMinShare * expected) return {};
    char line[200];
    std::snprintf(line, sizeof line, "%s: %llu blocks, expected about %.0f (at least %.0f)", what,
                  static_cast<unsigned long long>(got), expected, kMinShare * expected);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    // The 1 that ParseOptions returns after --help only means "stop here" and becomes exit code 0;
    // a wrong option exits with 2.
    if (int rc = ParseOptions(argc, argv, opt); rc != 0) return rc == 1 ? 0 : rc;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // 1. Find the devices.
    std::vector<sdk::DeviceInfoEx> found;
    if (opt.find) {
        std::printf("Searching for devices: broadcast to %s:%u from %s (3 s) ...\n", opt.broadcast_ip.c_str(),
                    opt.broadcast_port, opt.host_ip.c_str());
        // A search that cannot run ends the program even when --device-ip is given, while a search
        // without an answer ends it only when there is no such address.
        if (!sdk::FindActiveDevices(opt.host_ip, opt.host_port, opt.broadcast_ip, opt.broadcast_port, found)) {
            std::fprintf(stderr,
                         "ql468-example: the search could not run: is %s an address of this machine, and is "
                         "its port free?\n",
                         opt.host_ip.c_str());
            return 1;
        }
        for (const auto& d : found)
            std::printf("  found %s at %s:%u (%u tuners)\n", d.unit_id.c_str(), d.ip.c_str(), d.port, d.inputs);
        if (found.empty()) {
            std::fprintf(stderr,
                         "ql468-example: no device answered at %s:%u. Is a Ql468 (or ql468-sim) running and "
                         "reachable there? Use --device-ip to connect without discovery.\n",
                         opt.broadcast_ip.c_str(), opt.broadcast_port);
            // Together with the --no-find check in ParseOptions, this ensures that found has an
            // entry whenever device_ip is empty, as the call to found.front() below requires.
            if (opt.device_ip.empty()) return 1;
        }
    }

    // 2. Connect to the chosen device.
    sdk::DeviceInitSettings init;
    init.host_ip = opt.host_ip;
    init.host_port = static_cast<uint16_t>(opt.host_port);
    // A given address wins over the search result, and the port then comes from --device-port or
    // is 15001, even if the search found the same device on another port.
    if (!opt.device_ip.empty()) {
        init.device_ip = opt.device_ip;
        init.device_port = static_cast<uint16_t>(opt.device_port != 0 ? opt.device_port : 15001);
    } else {
        init.device_ip = found.front().ip;
        init.device_port = opt.device_port != 0 ? static_cast<uint16_t>(opt.device_port) : found.front().port;
    }
    std::unique_ptr<sdk::IQl468> dev(sdk::CreateQl468());
    std::printf("Connecting to %s:%u ...\n", init.device_ip.c_str(), init.device_port);
    if (!dev->Init(init)) {
        std::fprintf(stderr,
                     "ql468-example: the device at %s:%u did not answer as a Ql468 (each request waits 2 s for "
                     "its answer); check the address and that the device is running.\n",
                     init.device_ip.c_str(), init.device_port);
        return 1;
    }
    std::printf("Connected (state %s). Device record:\n", StateName(dev->GetState()));
    // A copy, because the summary still prints from it after the device object has been destroyed.
    const sdk::DeviceInfo info = dev->GetDeviceInfo();
    PrintRecord(info);
    const uint32_t tuners = dev->GetRecChansCount();
    std::printf("  frames per block  %u\n", dev->GetPacketSmplSize());

    // 3. Tuners: read everything, then set the first tuner's frequency and read it back.
    std::printf("Tuners:\n");
    PrintTuners(*dev, tuners);
    bool setOk = false;
    // Stays 0 when the second read fails. It is only printed; setOk follows the result of
    // SetFmFreq alone.
    uint32_t readBack = 0;
    if (tuners > 0) {
        std::vector<uint32_t> freqs(tuners);
        // SetFmFreq takes the values of all tuners at once, so the current ones are read first and
        // only element 0 is replaced; the others are sent back as they were.
        if (dev->GetFmFreq(freqs.data(), false)) {
            freqs[0] = opt.freq_khz;
            setOk = dev->SetFmFreq(freqs.data());
            std::vector<uint32_t> now(tuners);
            if (setOk && dev->GetFmFreq(now.data(), false)) readBack = now[0];
        }
        if (setOk)
            std::printf("Set tuner 1 to %u kHz; the device reports %u kHz.\n", opt.freq_khz, readBack);
        else
            std::printf("Setting tuner 1 to %u kHz failed.\n", opt.freq_khz);
    }

    // 4. Audio: receive for a few seconds, print each tuner's peak level once a second and check that
    // the blocks keep coming at the device's rate with sound in every tuner.
    auto levels = std::make_shared<Levels>(tuners);
    sdk::DeviceStartSettings start;
    start.rtp_port = static_cast<uint16_t>(opt.rtp_port);
    // The callback holds its own reference to the levels, so they stay alive as long as the
    // library keeps a copy of it.
    start.audio_callback = [levels](const std::vector<float*>& recv, uint64_t frames) {
        levels->OnBlock(recv, frames);
    };
    const uint32_t frames = dev->GetPacketSmplSize();
    // 48000 Hz with 192 frames gives 250 blocks per second. A block size of zero gives a rate of
    // zero instead of a division by zero, and is reported as a fault after the run.
    const double blockRate = frames == 0 ? 0.0 : static_cast<double>(info.device_freq) / frames;
    uint64_t totalBlocks = 0;
    double totalExpected = 0.0;
    bool audioOk = false;
    std::vector<std::string> audioFaults;
    if (opt.seconds > 0) {
        // Tuner i uses port P + 2 + 2i, so base 20000 with 4 tuners prints 20002..20008. Counting
        // at least one tuner keeps the end of the range from falling below its start.
        if (opt.rtp_port == 0)
            std::printf("Starting audio on ports the library chooses on %s for %u s (%.0f blocks/s expected) ...\n",
                        opt.host_ip.c_str(), opt.seconds, blockRate);
        else
            std::printf("Starting audio on ports %u..%u of %s for %u s (%.0f blocks/s expected) ...\n",
                        opt.rtp_port + 2, opt.rtp_port + 2 * std::max<uint32_t>(tuners, 1), opt.host_ip.c_str(),
                        opt.seconds, blockRate);
        // A failed start does not return early: the device is still closed and the summary
        // printed, and audioOk makes the exit code non-zero.
        audioOk = dev->Start(start);
        if (!audioOk) {
            std::fprintf(stderr, "ql468-example: audio did not start (are the RTP ports free?)\n");
        } else {
            using Clock = std::chrono::steady_clock;
            const Clock::time_point started = Clock::now();
            Clock::time_point windowStart = started;
            std::vector<uint64_t> tunerTotals(tuners, 0);
            for (unsigned s = 1; s <= opt.seconds; ++s) {
                // Waits for a point counted from the start, not for one more second, so late
                // wake-ups do not add up over the run.
                std::this_thread::sleep_until(started + std::chrono::seconds(s));
                // Reads and clears in one step, so a block that arrives meanwhile is counted in
                // this window or the next, but not lost.
                const uint64_t blocks = levels->blocks.exchange(0);
                const Clock::time_point now = Clock::now();
                // The real length of the window sets what is expected: after a late wake-up at 1.1
                // s, 275 blocks are due at 250 per second, and at least 220 must have come.
                const double window = std::chrono::duration<double>(now - windowStart).count();
                windowStart = now;
                totalBlocks += blocks;
                std::printf("  %2u s  %4llu blocks  peak", s, static_cast<unsigned long long>(blocks));
                std::vector<uint64_t> audible(tuners);
                for (uint32_t t = 0; t < tuners; ++t) {
                    const float p = levels->peaks[t].exchange(0.0f);
                    audible[t] = levels->audible[t].exchange(0);
                    tunerTotals[t] += audible[t];
                    std::printf("  t%u %.3f", t + 1, static_cast<double>(p));
                }
                std::printf("\n");
                // The totals and windowStart are already updated here, so the second window begins
                // cleanly. With --seconds 1 only the check of the whole run applies.
                if (s == 1) continue;  // the start: counted in the total only
                const double expected = blockRate * window;
                const std::string second = "second " + std::to_string(s);
                std::string fault = ShortWindow(second.c_str(), blocks, expected);
                if (!fault.empty()) audioFaults.push_back(fault);
                // Skipped when the second as a whole fell short, since every tuner would then
                // repeat the same fault.
                for (uint32_t t = 0; t < tuners && fault.empty(); ++t) {
                    const std::string what = second + ", tuner " + std::to_string(t + 1) + " blocks with sound";
                    const std::string tunerFault = ShortWindow(what.c_str(), audible[t], expected);
                    if (!tunerFault.empty()) audioFaults.push_back(tunerFault);
                }
            }
            // Ends at the last reading of the counters, not at the current time, so the expected
            // total covers the same span as the blocks counted.
            const double elapsed = std::chrono::duration<double>(windowStart - started).count();
            totalExpected = blockRate * std::max(0.0, elapsed - kStartAllowanceSeconds);
            std::string fault = ShortWindow("whole run", totalBlocks, totalExpected);
            if (!fault.empty()) audioFaults.push_back(fault);
            for (uint32_t t = 0; t < tuners && fault.empty(); ++t) {
                const std::string what = "whole run, tuner " + std::to_string(t + 1) + " blocks with sound";
                const std::string tunerFault = ShortWindow(what.c_str(), tunerTotals[t], totalExpected);
                if (!tunerFault.empty()) audioFaults.push_back(tunerFault);
            }
            // At a rate of zero the expected counts are zero and ShortWindow finds nothing short,
            // so this case needs its own fault.
            if (blockRate <= 0.0) audioFaults.push_back("the device reported no usable sample rate");
            dev->Stop();
            std::printf("Audio stopped (state %s).\n", StateName(dev->GetState()));
            for (const std::string& f : audioFaults)
                std::fprintf(stderr, "ql468-example: audio FAILED: %s\n", f.c_str());
        }
    }

    // 5. Close.
    dev->Close();
    std::printf("Closed (state %s).\n", StateName(dev->GetState()));
    dev.reset();

    // A run with --seconds 0 passes without audio; otherwise the start must have succeeded and no
    // window may have fallen short.
    const bool audioPassed = opt.seconds == 0 || (audioOk && audioFaults.empty());
    // A device without tuners has no frequency to set, so setOk, which is still false then, is not
    // required.
    const bool ok = (tuners == 0 || setOk) && audioPassed;
    std::printf("Summary: %s %s, %u tuners at %u Hz; ", info.unit_id.c_str(), ok ? "OK" : "FAILED", tuners,
                info.device_freq);
    if (tuners > 0) std::printf("tuner 1 set to %u kHz (%s); ", opt.freq_khz, setOk ? "confirmed" : "not confirmed");
    if (opt.seconds == 0)
        std::printf("no audio requested.\n");
    else if (!audioOk)
        std::printf("audio did not start.\n");
    else
        std::printf("%llu audio blocks in %u s (at least %.0f due), %s.\n",
                    static_cast<unsigned long long>(totalBlocks), opt.seconds, kMinShare * totalExpected,
                    audioFaults.empty() ? "every tuner with sound throughout" : "audio stopped or fell short");
    return ok ? 0 : 1;
}
