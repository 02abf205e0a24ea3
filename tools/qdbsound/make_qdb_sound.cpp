// make_qdb_sound - writes the quarantine's notification sound, QDBSound.wav: a soft two-note
// chime (E5, then B5 a little later), each note a sine with a faint octave, a short attack
// and a bell-like decay, the whole faded to silence at the end. 16-bit PCM, mono, 22,050 Hz,
// about 0.7 s (some 30 KB). The bytes depend on nothing but this file, so every build
// writes the same sound.
//
//   make_qdb_sound OUT.wav
//
// Exit 0 when the file was written, 1 when it could not be, 2 on bad usage.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 22050;
constexpr double kSeconds = 0.7;
constexpr double kPi = 3.14159265358979323846;

struct Note {
    double start;     // seconds
    double frequency; // Hz
    double loudness;  // of the whole chime's peak
};
constexpr Note kNotes[] = {{0.0, 659.26, 1.0}, {0.14, 987.77, 0.85}};

double noteAt(const Note& n, double t) {
    const double age = t - n.start;
    if (age < 0)
        return 0;
    const double attack = std::min(1.0, age / 0.008);
    const double decay = std::exp(-age / 0.16);
    const double phase = 2 * kPi * n.frequency * age;
    return n.loudness * attack * decay * (std::sin(phase) + 0.18 * std::sin(2 * phase));
}

void put16(std::string& out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_qdb_sound OUT.wav\n");
        return 2;
    }
    const int count = static_cast<int>(kSeconds * kRate);
    std::vector<double> wave(static_cast<size_t>(count));
    double peak = 0;
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        double v = 0;
        for (const Note& n : kNotes)
            v += noteAt(n, t);
        // The last 80 ms fade to exact silence, so the player ends without a click.
        const double left = kSeconds - t;
        if (left < 0.08)
            v *= std::max(0.0, left / 0.08 - 1.0 / (0.08 * kRate));
        wave[static_cast<size_t>(i)] = v;
        peak = std::max(peak, std::fabs(v));
    }
    const double scale = peak > 0 ? 0.55 * 32767 / peak : 0; // well below full scale

    const uint32_t dataBytes = static_cast<uint32_t>(count) * 2;
    std::string out;
    out += "RIFF";
    put32(out, 36 + dataBytes);
    out += "WAVEfmt ";
    put32(out, 16);
    put16(out, 1); // PCM
    put16(out, 1); // mono
    put32(out, kRate);
    put32(out, kRate * 2); // bytes a second
    put16(out, 2);         // bytes a frame
    put16(out, 16);        // bits a sample
    out += "data";
    put32(out, dataBytes);
    for (double v : wave)
        put16(out, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * scale))));

    const std::string path = argv[1];
    const std::string temp = path + ".new";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), path.c_str()) != 0) {
        std::perror(path.c_str());
        std::remove(temp.c_str());
        return 1;
    }
    return 0;
}
