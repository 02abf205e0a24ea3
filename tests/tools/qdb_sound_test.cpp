// The built notification sound (build/art/QDBSound.wav): a PCM WAV file a plain player takes
// (RIFF header whole, sizes that agree), small, well below full scale, starting and ending in
// silence (no click), and the two notes of the chime where they belong.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempenv.h"

namespace {

uint32_t le(const std::string& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

// The strength of one frequency in samples [from, to) (Goertzel), per sample.
double strength(const std::vector<double>& s, size_t from, size_t to, double hz, double rate) {
    const double k = 2 * std::cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (size_t i = from; i < to; ++i) {
        const double c = s[i] + k * a - b;
        b = a;
        a = c;
    }
    return std::sqrt(a * a + b * b - k * a * b) / static_cast<double>(to - from);
}

TEST(QdbSound, IsASmallPcmChimeThatStartsAndEndsInSilence) {
    const std::string bytes =
        testsupport::slurp(std::string(std::getenv("RUV_BINARY_DIR")) + "/art/QDBSound.wav");
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_LT(bytes.size(), 100u * 1024);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le(bytes, 4, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le(bytes, 16, 4), 16u);
    EXPECT_EQ(le(bytes, 20, 2), 1u) << "PCM";
    const uint32_t channels = le(bytes, 22, 2), rate = le(bytes, 24, 4), bits = le(bytes, 34, 2);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(bits, 16u);
    EXPECT_EQ(le(bytes, 28, 4), rate * channels * bits / 8);
    EXPECT_EQ(le(bytes, 32, 2), channels * bits / 8);
    ASSERT_EQ(bytes.substr(36, 4), "data");
    ASSERT_EQ(le(bytes, 40, 4), bytes.size() - 44);

    std::vector<double> s;
    for (size_t at = 44; at + 1 < bytes.size(); at += 2)
        s.push_back(static_cast<int16_t>(le(bytes, at, 2)) / 32768.0);
    const double seconds = static_cast<double>(s.size()) / rate;
    EXPECT_GT(seconds, 0.3);
    EXPECT_LT(seconds, 1.5);
    double peak = 0;
    for (double v : s)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.3) << "audible";
    EXPECT_LT(peak, 0.9) << "not clipped";
    EXPECT_LT(std::fabs(s.front()), 0.01);
    EXPECT_LT(std::fabs(s.back()), 0.001);
    // The last 20 ms are near silence.
    for (size_t i = s.size() - rate / 50; i < s.size(); ++i)
        ASSERT_LT(std::fabs(s[i]), 0.02) << "at sample " << i;

    // First the lower note alone, then the higher one joins.
    const size_t early = rate / 10, later = rate * 15 / 100, window = rate / 10;
    const double low = 659.26, high = 987.77;
    EXPECT_GT(strength(s, 0, early, low, rate), 10 * strength(s, 0, early, high, rate));
    EXPECT_GT(strength(s, later, later + window, high, rate),
              strength(s, later, later + window, low, rate));
}

} // namespace
