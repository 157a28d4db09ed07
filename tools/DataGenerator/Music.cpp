/*
 * Synthesises a complete stereo piece from arithmetic alone and encodes it as Ogg Vorbis. Arrange
 * is the score: it works out the chord of each bar, then calls the Synth's instruments, which add
 * their samples to one shared Bus holding two dry sides and two mono effect sends. SynthesiseMusic
 * then runs the echo, which also feeds the reverb send, and after it the reverb, before fading,
 * scaling and interleaving the sides. Oscillators, envelopes and filters carry state from sample
 * to sample, so they have to be called exactly once per sample and in order. A short test tone
 * takes the same encoder.
 */
#include "Music.h"

#include "FileWriters.h"
#include "MusicSections.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <system_error>

namespace DataGenerator
{
    namespace
    {
        constexpr double RATE = MUSIC_SAMPLE_RATE;
        constexpr double PI = 3.14159265358979323846;
        constexpr uint STEPS_PER_BAR = 16;
        // Kept as a fraction, since a bar need not divide evenly into sixteen steps; At rounds
        // after multiplying.
        constexpr double SAMPLES_PER_STEP = double(MUSIC_SAMPLES_PER_BAR) / STEPS_PER_BAR;
        // A power of two that also divides by four, so the quarter-cycle offset in Tables::cosine
        // is exactly 1024 entries.
        constexpr uint TABLE_SIZE = 4096;
        // Filters follow their cutoff automation every this many samples.
        constexpr size_t CONTROL_INTERVAL = 64;
        // The largest absolute sample of either side after the final scaling in SynthesiseMusic,
        // where full scale is 1.
        constexpr double PEAK = 0.89;
        // A decay time too long to hear, for notes that only fade when they are let go.
        constexpr double HELD = 1e9;

        // The sample at a sixteenth-note step of a bar (fractional steps for swing).
        size_t At(uint bar, double step = 0.0)
        {
            // Rounds once from the start of the bar, so errors do not add up over the steps. It
            // also serves as a length: At(2) is two bars, and At(0, 5.5) is five and a half steps.
            // A step beyond 16 simply runs on into the following bars.
            return size_t(bar) * MUSIC_SAMPLES_PER_BAR + size_t(std::lround(step * SAMPLES_PER_STEP));
        }

        size_t Samples(double seconds)
        {
            return size_t(std::lround(seconds * RATE));
        }

        double BarOfSample(size_t sample)
        {
            return double(sample) / MUSIC_SAMPLES_PER_BAR;
        }

        // Note 69 is 440 Hz and twelve notes up doubles it, so 81 gives 880 Hz. The argument is
        // fractional so that pad can detune by cents: 69.07 is seven cents above 69.
        double Frequency(double midi)
        {
            return 440.0 * std::exp2((midi - 69.0) / 12.0);
        }

        // Mixes the bits so that neighbouring inputs give unrelated results; the products wrap
        // modulo 2^32 by design. Zero maps to zero, which callers have to allow for.
        uint Hash(uint x)
        {
            x ^= x >> 16;
            x *= 0x7feb352du;
            x ^= x >> 15;
            x *= 0x846ca68bu;
            x ^= x >> 16;
            return x;
        }

        // In [0, 1); the same on every machine.
        double Hash01(uint x)
        {
            // Keeps the top 24 bits and divides by 2^24, so the largest result is 16777215 /
            // 16777216, just below 1.
            return (Hash(x) >> 8) * (1.0 / 16777216.0);
        }

        // xorshift32 white noise in [-1, 1).
        class Noise
        {
        public:
            // An xorshift state of zero would stay zero for good, and Hash(0) is zero. Setting the
            // lowest bit rules that out for any seed.
            explicit Noise(uint seed) : m_state(Hash(seed) | 1u) {}

            double operator()()
            {
                m_state ^= m_state << 13;
                m_state ^= m_state >> 17;
                m_state ^= m_state << 5;
                // Multiplying by 2^-31 maps the 32-bit state to the range from 0 to 2, and the
                // subtraction centres it on zero.
                return m_state * (2.0 / 4294967296.0) - 1.0;
            }

        private:
            uint m_state;
        };

        // sin(2 pi cycles) for cycles in [0, 1) by its Taylor series around the middle of the
        // cycle: only exactly rounded arithmetic, so every machine gets the same bits.
        double SeriesSine(double cycles)
        {
            // Moving the origin by half a cycle keeps x within -pi to pi, where the series
            // converges fast, and flips the sign, which the return undoes. For cycles = 0.25, x is
            // -pi / 2, the sum is -1 and the result 1.
            const double x = 2.0 * PI * (cycles - 0.5);
            double term = x;
            double sum = x;
            for (uint n = 1; n < 20; ++n)
            {
                // Makes each term from the one before: n = 1 divides by 2 * 3 and gives -x^3 / 3!.
                // The last, n = 19, is the x^39 term, far below double precision for |x| up to pi.
                term *= -x * x / double((2 * n) * (2 * n + 1));
                sum += term;
            }
            return -sum;
        }

        // One cycle of a sum of harmonics, read with linear interpolation at a phase in cycles.
        class Wavetable
        {
        public:
            // The phase of a harmonic is reduced in integers, so it stays exact and inside the
            // range SeriesSine accepts: harmonic 3 at entry 3000 gives 9000 % 4096 = 808. The
            // extra entry at TABLE_SIZE wraps to phase 0 and repeats the first one, so
            // interpolation never has to wrap.
            Wavetable(const double* amplitudes, uint harmonicCount)
            {
                for (uint i = 0; i <= TABLE_SIZE; ++i)
                {
                    double value = 0.0;
                    for (uint n = 0; n < harmonicCount; ++n)
                        value += amplitudes[n] * SeriesSine(double((n + 1) * i % TABLE_SIZE) / TABLE_SIZE);
                    m_values[i] = value;
                }
            }

            double operator()(double phase) const
            {
                // Taking off the floor lets callers pass phases that keep growing, or that
                // modulation pushes below zero.
                const double x = (phase - std::floor(phase)) * TABLE_SIZE;
                // A tiny negative phase can round up to a whole cycle, making x exactly 4096. The
                // limit then reads entries 4095 and 4096 with a weight of 1 instead of running
                // past the table.
                const uint i = std::min(uint(x), TABLE_SIZE - 1);
                return m_values[i] + (m_values[i + 1] - m_values[i]) * (x - i);
            }

        private:
            std::array<double, TABLE_SIZE + 1> m_values;
        };

        // Amplitudes start at the fundamental: entry n belongs to harmonic n + 1. The saw below
        // follows 1 / (n (1 + n^2 / 64)), so its eighth harmonic has half the strength it would
        // have in a plain saw.
        constexpr double SINE_AMPLITUDES[1] = {1.0};
        // A saw's 1/n series, rolled off above the eighth harmonic; 16 harmonics of the highest
        // pad note stay well below the Nyquist frequency.
        constexpr double SAW_AMPLITUDES[16] = {
            1.0 / (1 * (1 + 1.0 / 64)),    1.0 / (2 * (1 + 4.0 / 64)),    1.0 / (3 * (1 + 9.0 / 64)),
            1.0 / (4 * (1 + 16.0 / 64)),   1.0 / (5 * (1 + 25.0 / 64)),   1.0 / (6 * (1 + 36.0 / 64)),
            1.0 / (7 * (1 + 49.0 / 64)),   1.0 / (8 * (1 + 64.0 / 64)),   1.0 / (9 * (1 + 81.0 / 64)),
            1.0 / (10 * (1 + 100.0 / 64)), 1.0 / (11 * (1 + 121.0 / 64)), 1.0 / (12 * (1 + 144.0 / 64)),
            1.0 / (13 * (1 + 169.0 / 64)), 1.0 / (14 * (1 + 196.0 / 64)), 1.0 / (15 * (1 + 225.0 / 64)),
            1.0 / (16 * (1 + 256.0 / 64)),
        };

        // The waveforms, built once per synthesis. Envelopes, filters and oscillators use these
        // and plain arithmetic rather than the mathematics library per sample, so that the
        // samples do not depend on which variant of it the processor selects.
        struct Tables
        {
            Tables() : sine(SINE_AMPLITUDES, 1), saw(SAW_AMPLITUDES, 16) {}

            double cosine(double cycles) const
            {
                // A cosine is a sine a quarter of a cycle ahead, so both come from one table.
                return sine(cycles + 0.25);
            }

            Wavetable sine;
            Wavetable saw;
        };

        // 0 to 1 along half a cosine, clamped outside [0, 1].
        double Rise(const Tables& tables, double x)
        {
            // The clamping lets callers pass a plain ratio of sample index to fade length without
            // checking that the fade is over. Inside, x = 0.25 gives about 0.146 and x = 0.5 gives
            // 0.5, with a level start and end that avoid a click.
            if (x <= 0.0)
                return 0.0;
            if (x >= 1.0)
                return 1.0;
            return 0.5 - 0.5 * tables.cosine(0.5 * x);
        }

        // exp(-t / seconds) at t = 0, 1, 2 ... samples by one multiplication per sample.
        class Decay
        {
        public:
            // The exponential is computed once here; afterwards each sample costs one product.
            // After `seconds` the value has dropped to 1/e, about 0.37.
            explicit Decay(double seconds) : m_factor(std::exp(-1.0 / (seconds * RATE))) {}

            // Returns the value before stepping, so the first call gives exactly 1. An extra or a
            // missing call shifts the curve in time.
            double operator()()
            {
                const double value = m_value;
                m_value *= m_factor;
                return value;
            }

        private:
            double m_value = 1.0;
            double m_factor;
        };

        // A struck note: up in `attack` seconds, an exponential decay, and a linear fade over
        // `release` once it is let go at `length`.
        class Strike
        {
        public:
            Strike(double attack, double decay, double length, double release)
                : m_attack(attack * RATE), m_length(length * RATE), m_release(release * RATE), m_decay(decay)
            {
            }

            // The decay runs from the first sample on, beneath the attack, and not from the end of
            // it. Attack and release have to be above zero, because both are divisors and sample 0
            // would otherwise be 0 / 0. Beyond length + release the result stays 0, so rendering a
            // few samples too many is harmless.
            double operator()()
            {
                const double i = double(m_sample++);
                const double shape = std::min(i / m_attack, 1.0) * m_decay();
                return i <= m_length ? shape : shape * std::max(1.0 - (i - m_length) / m_release, 0.0);
            }

        private:
            double m_attack;
            double m_length;
            double m_release;
            Decay m_decay;
            size_t m_sample = 0;
        };

        // tanh's Pade approximant: a gentle saturation for |x| up to 3.
        double Saturate(double x)
        {
            // Reaches exactly 1 at x = 3 (3 * 36 / 108) and grows again beyond, hence the range.
            // The bass feeds it at most 1.3 * (1 + 0.35 + 0.12), about 1.9.
            return x * (27.0 + x * x) / (27.0 + 9.0 * x * x);
        }

        // Zavalishin's trapezoidal state-variable filter: low, band and high pass at once.
        class Filter
        {
        public:
            struct Output
            {
                double low;
                double band;
                double high;
            };

            // Sets the coefficients but leaves the two integrator states alone, so the cutoff can
            // move while sound is running without a jump. It has to be called before the first
            // sample: with the initial zero coefficients the low and band outputs stay silent.
            void tune(const Tables& tables, double cutoff, double q)
            {
                // g below is tan(pi * cutoff / RATE), which goes to infinity at half the sample
                // rate. Stopping at 0.45 of the rate keeps the cosine well above zero; half the
                // ratio is used because the tables take whole cycles.
                const double cycles = 0.5 * std::clamp(cutoff, 10.0, 0.45 * RATE) / RATE;
                const double g = tables.sine(cycles) / tables.cosine(cycles);
                m_k = 1.0 / q;
                m_a1 = 1.0 / (1.0 + g * (g + m_k));
                m_a2 = g * m_a1;
                m_a3 = g * m_a2;
            }

            // v1 is the band output and v2 the low one. Both are computed from the old states
            // before either state is updated, and the high output is whatever remains of the
            // input, so x = low + k * band + high holds.
            Output operator()(double x)
            {
                const double v3 = x - m_ic2;
                const double v1 = m_a1 * m_ic1 + m_a2 * v3;
                const double v2 = m_ic2 + m_a2 * m_ic1 + m_a3 * v3;
                m_ic1 = 2.0 * v1 - m_ic1;
                m_ic2 = 2.0 * v2 - m_ic2;
                return {v2, v1, x - m_k * v1 - v2};
            }

        private:
            double m_k = 1.0;
            double m_a1 = 0.0;
            double m_a2 = 0.0;
            double m_a3 = 0.0;
            double m_ic1 = 0.0;
            double m_ic2 = 0.0;
        };

        // A value that moves in straight lines between points given in bars.
        class Automation
        {
        public:
            struct Point
            {
                double bar;
                double value;
            };

            // Needs at least one point, and the points in ascending order of bars; neither is
            // checked. Before the first point and after the last, the value stays flat.
            Automation(std::initializer_list<Point> points) : m_points(points) {}

            double operator()(double bar) const
            {
                if (bar <= m_points.front().bar)
                    return m_points.front().value;
                // Finds the first point beyond `bar`. The one before it lies at or before `bar`,
                // so the divisor is above zero even if two points share a bar. From 450 at bar 0
                // to 1300 at the tide, the midpoint gives 875.
                for (size_t i = 1; i < m_points.size(); ++i)
                    if (bar < m_points[i].bar)
                    {
                        const Point& a = m_points[i - 1];
                        const Point& b = m_points[i];
                        return a.value + (b.value - a.value) * (bar - a.bar) / (b.bar - a.bar);
                    }
                return m_points.back().value;
            }

        private:
            std::vector<Point> m_points;
        };

        // Where a voice goes: its gain on each side (equal power over the pan) and its sends.
        struct Route
        {
            double left;
            double right;
            double reverb;
            double echo;
        };

        Route Panned(double pan, double reverb, double echo = 0.0)
        {
            // Maps pan from -1..1 to an angle from 0 to pi / 2. In the centre both gains are 1, at
            // -1 they are 1.414 and 0, and their squares add up to 2 throughout, so a voice keeps
            // its power wherever it sits.
            const double angle = (pan + 1.0) * PI / 4.0;
            return {std::cos(angle) * std::sqrt(2.0), std::sin(angle) * std::sqrt(2.0), reverb, echo};
        }

        // Two dry sides and the mono sends of the echo and the reverb.
        struct Bus
        {
            explicit Bus(size_t length) : left(length), right(length), reverb(length), echo(length) {}

            // A mono voice is a stereo one with equal sides; its sends then receive the value
            // itself.
            void put(size_t i, double value, const Route& route)
            {
                put(i, value, value, route);
            }

            void put(size_t i, double leftValue, double rightValue, const Route& route)
            {
                // Lets a note ring past the end of the piece: the excess is dropped, so
                // instruments need not shorten their tails. The four buffers have one length, so
                // this single test covers them.
                if (i >= left.size())
                    return;
                left[i] += float(leftValue * route.left);
                right[i] += float(rightValue * route.right);
                // The sends take the mean of both sides before panning, so the position of a voice
                // does not change how much effect it gets.
                reverb[i] += float(0.5 * (leftValue + rightValue) * route.reverb);
                echo[i] += float(0.5 * (leftValue + rightValue) * route.echo);
            }

            std::vector<float> left;
            std::vector<float> right;
            std::vector<float> reverb;
            std::vector<float> echo;
        };

        // The notes are MIDI numbers, with the pad voices from low to high. Arrange recognises a
        // held chord by comparing addresses, so two equal chords stored separately would count as
        // a change.
        struct Chord
        {
            int bass;
            int pad[4];
        };

        // Voiced so that each chord moves to the next by small steps.
        constexpr Chord D_MINOR = {38, {50, 57, 60, 65}};
        constexpr Chord B_FLAT = {34, {53, 58, 62, 69}};
        constexpr Chord F_MAJOR = {41, {53, 60, 64, 69}};
        constexpr Chord C_MAJOR = {36, {52, 55, 62, 67}};
        constexpr Chord G_MINOR = {31, {50, 55, 62, 70}};
        constexpr Chord A_MAJOR = {33, {52, 57, 61, 67}};
        constexpr Chord D_MINOR_ADD_NINE = {38, {50, 57, 64, 65}};

        // The bar counts from the start of the phrase, the eighth from 0 to 7 within the bar, and
        // `eighths` is the written length. {0, 3, 72, 1} is note 72 on the fourth eighth of the
        // first bar, one eighth long.
        struct MelodyNote
        {
            uint bar;
            uint eighth;
            int midi;
            uint eighths;
        };

        // Four-bar phrases over D minor, B flat, F, C.
        constexpr MelodyNote PHRASE_A[] = {
            {0, 0, 69, 3}, {0, 3, 72, 1}, {0, 4, 74, 2}, {0, 6, 69, 2}, {1, 0, 65, 3}, {1, 3, 67, 1}, {1, 4, 69, 4},
            {2, 0, 72, 2}, {2, 2, 69, 2}, {2, 4, 67, 2}, {2, 6, 65, 2}, {3, 0, 64, 3}, {3, 3, 65, 1}, {3, 4, 67, 4},
        };
        // The phrases have to keep the same number of notes, fourteen, because Arrange takes the
        // size of PHRASE_A for all three.
        constexpr MelodyNote PHRASE_B[] = {
            {0, 0, 69, 3}, {0, 3, 72, 1}, {0, 4, 74, 2}, {0, 6, 76, 2}, {1, 0, 77, 3}, {1, 3, 76, 1}, {1, 4, 74, 4},
            {2, 0, 72, 2}, {2, 2, 69, 2}, {2, 4, 72, 2}, {2, 6, 67, 2}, {3, 0, 67, 2}, {3, 2, 64, 2}, {3, 4, 62, 4},
        };
        constexpr MelodyNote PHRASE_C[] = {
            {0, 0, 74, 2}, {0, 2, 76, 2}, {0, 4, 77, 3}, {0, 7, 76, 1}, {1, 0, 74, 2}, {1, 2, 72, 2}, {1, 4, 74, 4},
            {2, 0, 69, 2}, {2, 2, 72, 2}, {2, 4, 77, 2}, {2, 6, 76, 2}, {3, 0, 76, 4}, {3, 4, 74, 2}, {3, 6, 72, 2},
        };

        // The instruments, writing into one bus.
        class Synth
        {
        public:
            // The instruments only add to the bus, so parts may overlap freely and be written in
            // any order of time.
            explicit Synth(size_t length) : m_bus(length) {}

            Bus& bus()
            {
                return m_bus;
            }

            const Tables& tables() const
            {
                return m_tables;
            }

            // A chord of string pads: per note three saws 7 cents apart, the outer two spread to
            // the sides, each side through a low-pass filter that follows the brightness
            // automation. Slow attack and release.
            void pad(const int (&notes)[4], size_t start, size_t length, double level, double attack, double release,
                     const Automation& brightness)
            {
                // Four notes times three saws: k / 3 picks the note and k % 3 the detuning and the
                // side weights. Oscillator 7, for instance, is the centre saw of the third note.
                constexpr uint OSCILLATORS = 12;
                constexpr double DETUNE_CENTS[3] = {-7.0, 0.0, 7.0};
                constexpr double LEFT[3] = {0.8, 0.55, 0.25};
                constexpr double RIGHT[3] = {0.25, 0.55, 0.8};
                const Route route = Panned(0.0, 0.45);
                double increments[OSCILLATORS];
                double phases[OSCILLATORS];
                for (uint k = 0; k < OSCILLATORS; ++k)
                {
                    increments[k] = Frequency(notes[k / 3] + DETUNE_CENTS[k % 3] / 100.0) / RATE;
                    // Scattered starting phases keep the twelve saws from beginning in step, which
                    // would give a sharp peak. They derive from the start sample, so a chord
                    // sounds different at another place but the same on every run.
                    phases[k] = Hash01(uint(start) * OSCILLATORS + k);
                }
                Filter filters[2];
                const double attackSamples = attack * RATE;
                const double releaseSamples = release * RATE;
                // The release comes after the given length, so a chord rings on beneath the start
                // of the next one.
                const size_t total = length + size_t(releaseSamples);
                for (size_t i = 0; i < total; ++i)
                {
                    // Sample 0 passes this test too, so both filters are tuned before their first
                    // use.
                    if (i % CONTROL_INTERVAL == 0)
                    {
                        // A slow drift keeps held chords moving.
                        const double drift = 1.0 + 0.18 * m_tables.sine(double(start + i) / (19.0 * RATE));
                        // The drift scales the automated cutoff by 0.82 to 1.18. Drift and
                        // brightness both read the absolute sample, so overlapping chords move
                        // together and do not restart the sweep.
                        const double cutoff = brightness(BarOfSample(start + i)) * drift;
                        filters[0].tune(m_tables, cutoff, 0.8);
                        // The right side is tuned six per cent higher, so the two sides differ in
                        // more than their mix of saws.
                        filters[1].tune(m_tables, cutoff * 1.06, 0.8);
                    }
                    double left = 0.0;
                    double right = 0.0;
                    for (uint k = 0; k < OSCILLATORS; ++k)
                    {
                        const double value = m_tables.saw(phases[k]);
                        phases[k] += increments[k];
                        left += value * LEFT[k % 3];
                        right += value * RIGHT[k % 3];
                    }
                    // Limiting i to the length freezes the attack when the chord is let go. A
                    // chord shorter than its attack then fades from the level it had reached,
                    // without a jump. The test of i <= length also keeps the unsigned i - length
                    // from wrapping.
                    const double reached = Rise(m_tables, double(std::min(i, length)) / attackSamples);
                    const double envelope =
                        i <= length ? reached : reached * (1.0 - Rise(m_tables, double(i - length) / releaseSamples));
                    const double gain = level * envelope;
                    m_bus.put(start + i, filters[0](left).low * gain, filters[1](right).low * gain, route);
                }
            }

            // A round sine bass with a little second and third harmonic, gently saturated.
            void bass(int midi, size_t start, size_t length, double level)
            {
                const Route route = Panned(0.0, 0.04);
                const double increment = Frequency(midi) / RATE;
                const double seconds = double(length) / RATE;
                // HELD leaves the envelope flat between attack and release; the audible decay
                // comes from `body` and `second`. The release of 0.08 seconds has to match the
                // extra time given to render below, or the note would be cut off or padded with
                // silence.
                Strike envelope(0.006, HELD, seconds, 0.08);
                Decay body(0.25);
                Decay second(0.4);
                double phase = 0.0;
                const auto voice = [&]
                {
                    const double value = m_tables.sine(phase) + 0.35 * second() * m_tables.sine(2.0 * phase) +
                                         0.12 * m_tables.sine(3.0 * phase);
                    phase += increment;
                    // Starts at full gain and settles at 0.72 of it, which gives the note a soft
                    // front.
                    const double gain = envelope() * (0.72 + 0.28 * body());
                    // Dividing by Saturate(1.3), about 0.88, undoes the loss at a value of 1, so
                    // the saturation changes the tone without lowering the level.
                    return level * gain * Saturate(1.3 * value) / Saturate(1.3);
                };
                render(start, length + Samples(0.08), route, voice);
            }

            // A soft electric piano: one-to-one frequency modulation whose index falls after the
            // strike, and a brief metallic tine.
            void keys(int midi, size_t start, size_t length, double level, double pan)
            {
                const Route route = Panned(pan, 0.35, 0.28);
                const double increment = Frequency(midi) / RATE;
                Strike envelope(0.004, 1.6, double(length) / RATE, 0.35);
                Decay index(0.25);
                Decay tine(0.05);
                double phase = 0.0;
                const auto voice = [&]
                {
                    // The modulation index is in radians, falling from 1.65 towards 0.25, while
                    // the table takes cycles, hence the division by 2 pi. The tone is therefore
                    // bright at the strike and close to a plain sine later.
                    const double modulation = (0.25 + 1.4 * index()) / (2.0 * PI);
                    const double value = m_tables.sine(phase + modulation * m_tables.sine(phase)) +
                                         0.12 * tine() * m_tables.sine(7.0 * phase);
                    phase += increment;
                    return level * envelope() * value;
                };
                // The extra 0.35 seconds are the release of the envelope above; the two have to
                // change together.
                render(start, length + Samples(0.35), route, voice);
            }

            // A celesta: a sine with a quickly fading fourth harmonic.
            void celesta(int midi, size_t start, double level, double pan)
            {
                const Route route = Panned(pan, 0.5, 0.3);
                const double increment = Frequency(midi) / RATE;
                // The length is fixed, so a celesta note rings the same however long the melody
                // holds it: 2.4 seconds plus a release of 0.1 make the 2.5 rendered below.
                Strike envelope(0.002, 0.7, 2.4, 0.1);
                Decay overtone(0.15);
                double phase = 0.0;
                const auto voice = [&]
                {
                    const double value = m_tables.sine(phase) + 0.3 * overtone() * m_tables.sine(4.0 * phase);
                    phase += increment;
                    return level * envelope() * value;
                };
                render(start, Samples(2.5), route, voice);
            }

            // A plucked string: five harmonics, the higher ones dying sooner.
            void pluck(int midi, size_t start, double level, double pan)
            {
                constexpr uint HARMONICS = 5;
                // n^-1.3
                constexpr double WEIGHTS[HARMONICS] = {1.0, 0.4061, 0.2394, 0.1649, 0.1234};
                const Route route = Panned(pan, 0.4, 0.3);
                const double increment = Frequency(midi) / RATE;
                // The envelope adds only the attack and the final fade. HELD switches off its own
                // decay, because the five harmonics below have a decay each.
                Strike envelope(0.003, HELD, 1.25, 0.05);
                Decay decays[HARMONICS] = {Decay(1.0 / 3.3), Decay(1.0 / 5.1), Decay(1.0 / 6.9), Decay(1.0 / 8.7),
                                           Decay(1.0 / 10.5)};
                double phase = 0.0;
                const auto voice = [&]
                {
                    // The harmonics by the recurrence sin((n + 1)x) = 2 cos(x) sin(nx) - sin((n - 1)x).
                    const double twiceCosine = 2.0 * m_tables.cosine(phase);
                    // sin(0 * x) is 0 and starts the recurrence, which makes five harmonics from
                    // one sine and one cosine lookup. A decay is advanced once per harmonic and
                    // sample, whatever the size of the current term.
                    double previous = 0.0;
                    double current = m_tables.sine(phase);
                    double value = 0.0;
                    for (uint n = 0; n < HARMONICS; ++n)
                    {
                        value += WEIGHTS[n] * decays[n]() * current;
                        const double next = twiceCosine * current - previous;
                        previous = current;
                        current = next;
                    }
                    phase += increment;
                    return level * envelope() * value;
                };
                render(start, Samples(1.3), route, voice);
            }

            // The harbour's buoy bell: inharmonic frequency modulation and a long ring.
            void bell(int midi, size_t start, double level, double pan)
            {
                const Route route = Panned(pan, 0.75, 0.15);
                const double increment = Frequency(midi) / RATE;
                Strike envelope(0.003, 3.2, 8.5, 0.5);
                Decay index(1.2);
                Decay partial(1.1);
                double phase = 0.0;
                const auto voice = [&]
                {
                    // The modulator at 1.4 and the partial at 2.76 times the fundamental are not
                    // whole multiples, and that is what makes the tone metallic. The index starts
                    // at 2.2 radians and dies away, leaving a purer hum.
                    const double modulation = 2.2 * index() / (2.0 * PI);
                    const double value = m_tables.sine(phase + modulation * m_tables.sine(1.4 * phase)) +
                                         0.2 * partial() * m_tables.sine(2.76 * phase);
                    phase += increment;
                    return level * envelope() * value;
                };
                render(start, Samples(9.0), route, voice);
            }

            // A soft kick: a sine whose pitch drops from 120 to 46 Hz.
            void kick(size_t start, double level)
            {
                const Route route = Panned(0.0, 0.05);
                Strike envelope(0.002, 0.24, 0.65, 0.05);
                Decay sweep(0.03);
                double phase = 0.0;
                const auto voice = [&]
                {
                    const double value = level * envelope() * m_tables.sine(phase);
                    // The pitch changes from sample to sample, so the phase is summed up instead
                    // of being computed from the time, which would make it jump. One sweep time
                    // after the strike, at 0.03 seconds, the pitch is 46 + 74 / e, about 73 Hz.
                    phase += (46.0 + 74.0 * sweep()) / RATE;
                    return value;
                };
                render(start, Samples(0.7), route, voice);
            }

            // A brushed snare: band-passed noise over a short low tone.
            void snare(size_t start, double level, uint seed)
            {
                const Route route = Panned(0.08, 0.35);
                Noise noise(seed);
                Filter filter;
                filter.tune(m_tables, 1800.0, 0.7);
                // The noise decays about twice as slowly as the tone, so the hit starts with a
                // body and ends as a brush. Both envelopes end at 0.5 seconds, the time rendered.
                Strike brush(0.001, 0.1, 0.45, 0.05);
                Strike tone(0.001, 0.045, 0.45, 0.05);
                const double increment = 185.0 / RATE;
                double phase = 0.0;
                const auto voice = [&]
                {
                    const double value = filter(noise()).band * brush() + 0.35 * tone() * m_tables.sine(phase);
                    phase += increment;
                    return level * value;
                };
                render(start, Samples(0.5), route, voice);
            }

            // High-passed noise, open or closed depending on the decay alone. It is rendered for
            // six decay times, when about 0.0025 of the level is left, and the last 0.02 seconds
            // fade out the rest: a decay of 0.035 gives 0.21 seconds.
            void hat(size_t start, double level, double decay, uint seed)
            {
                const Route route = Panned(0.3, 0.12);
                Noise noise(seed);
                Filter filter;
                filter.tune(m_tables, 7000.0, 0.7);
                const double seconds = 6.0 * decay;
                Strike envelope(0.0005, decay, seconds - 0.02, 0.02);
                render(start, Samples(seconds), route, [&] { return level * envelope() * filter(noise()).high; });
            }

            // A cymbal swell to mark the top of a section.
            void cymbal(size_t start, double level, uint seed)
            {
                const Route route = Panned(-0.2, 0.5);
                Noise noise(seed);
                Filter filter;
                filter.tune(m_tables, 3500.0, 0.7);
                // The length and the release add up to the six seconds rendered below.
                Strike envelope(0.01, 1.6, 5.5, 0.5);
                render(start, Samples(6.0), route, [&] { return level * envelope() * filter(noise()).high; });
            }

            // Noise through a band pass sweeping up from 250 Hz to 5 kHz and growing, cut off
            // where the next section begins.
            void riser(size_t start, size_t length, double level, uint seed)
            {
                const Route route = Panned(0.0, 0.6);
                Noise noise(seed);
                Filter filter;
                const double steps = double(length) / CONTROL_INTERVAL;
                // Multiplying the cutoff by a constant factor makes the sweep rise evenly in
                // pitch. Over all control steps the factors multiply to 20, which takes 250 Hz to
                // 5 kHz whatever the length.
                const double factor = std::exp(std::log(20.0) / steps);
                double cutoff = 250.0;
                const double fade = double(Samples(0.02));
                for (size_t i = 0; i < length; ++i)
                {
                    if (i % CONTROL_INTERVAL == 0)
                    {
                        filter.tune(m_tables, cutoff, 1.2);
                        cutoff *= factor;
                    }
                    const double x = double(i) / double(length);
                    // Falls from 1 to nearly 0 over the last 0.02 seconds. The swell is loudest at
                    // its end, so stopping there without a fade would click.
                    const double tail = std::min(double(length - i) / fade, 1.0);
                    m_bus.put(start + i, level * x * x * tail * filter(noise()).band, route);
                }
            }

            // The sea all along: on each side its own noise, low-passed, in slow waves whose crests
            // are brighter and louder.
            void sea(const Automation& level)
            {
                // The two sides have different periods and offsets, so their waves keep drifting
                // against each other instead of breaking together.
                constexpr double PERIOD[2] = {8.7, 10.3};
                constexpr double SWELL_PERIOD[2] = {23.0, 29.0};
                const Route route = Panned(0.0, 0.1);
                const size_t length = m_bus.left.size();
                for (uint side = 0; side < 2; ++side)
                {
                    Noise noise(0x5ea + side);
                    Filter filter;
                    double gain = 0.0;
                    for (size_t i = 0; i < length; ++i)
                    {
                        if (i % CONTROL_INTERVAL == 0)
                        {
                            const double t = double(i) / RATE;
                            // The fast wave spans 0 to 1 and the slow swell 0.2 to 1, so the
                            // product stays within 0 to 1.
                            const double wave = (0.5 + 0.5 * m_tables.sine(t / PERIOD[side] + 0.27 * side)) *
                                                (0.6 + 0.4 * m_tables.sine(t / SWELL_PERIOD[side] + 0.14 * side));
                            // Squaring narrows the crests and flattens the troughs: 0.5 becomes
                            // 0.25. The cutoff then runs from 220 to 870 Hz and the gain from a
                            // quarter of the level to all of it.
                            const double crest = wave * wave;
                            filter.tune(m_tables, 220.0 + 650.0 * crest, 0.6);
                            gain = level(BarOfSample(i)) * (0.25 + 0.75 * crest);
                        }
                        const double value = gain * filter(noise()).low;
                        // The sides are rendered in separate passes, each adding zero to the other
                        // side. The sends receive half of each pass, which adds up to the mean of
                        // both sides.
                        m_bus.put(i, side == 0 ? value : 0.0, side == 1 ? value : 0.0, route);
                    }
                }
            }

        private:
            // `count` samples of a voice, one call of it per sample, from `start` on.
            template <typename Voice>
            void render(size_t start, size_t count, const Route& route, Voice&& voice)
            {
                // The voice is called even for samples that the bus drops, so its phase, envelopes
                // and noise advance exactly once per sample.
                for (size_t i = 0; i < count; ++i)
                    m_bus.put(start + i, voice(), route);
            }

            Bus m_bus;
            Tables m_tables;
        };

        // Freeverb's topology (eight damped combs in parallel, four all-passes in series, on
        // each side), its delays halved for 22050 Hz.
        class Reverb
        {
        public:
            Reverb()
            {
                // Delays in samples. The right side's lines are 11 samples longer, 569 against 558
                // for the first comb, so a mono input comes out different on each side. The lines
                // have to be allocated here, because the combs and all-passes read them without
                // checking for an empty one.
                constexpr size_t COMBS[8] = {558, 594, 638, 678, 711, 745, 778, 808};
                constexpr size_t ALLPASSES[4] = {278, 220, 170, 112};
                constexpr size_t SPREAD = 11;
                for (uint side = 0; side < 2; ++side)
                {
                    for (uint i = 0; i < 8; ++i)
                        m_combs[side][i].line.assign(COMBS[i] + side * SPREAD, 0.0);
                    for (uint i = 0; i < 4; ++i)
                        m_allpasses[side][i].line.assign(ALLPASSES[i] + side * SPREAD, 0.0);
                }
            }

            // Feeds the same mono input to both sides and overwrites the outputs; adding them to
            // the mix is left to the caller.
            void operator()(double input, double& left, double& right)
            {
                double* outputs[2] = {&left, &right};
                for (uint side = 0; side < 2; ++side)
                {
                    double sum = 0.0;
                    for (Comb& comb : m_combs[side])
                        sum += comb(input);
                    for (Allpass& allpass : m_allpasses[side])
                        sum = allpass(sum);
                    *outputs[side] = sum;
                }
            }

        private:
            struct Comb
            {
                double operator()(double input)
                {
                    const double output = line[position];
                    // A one-pole low-pass inside the loop, so high frequencies lose more on each
                    // round. It passes a constant unchanged, which leaves FEEDBACK, below 1, to
                    // make the ring die away.
                    store = output * (1.0 - DAMPING) + store * DAMPING;
                    line[position] = input + store * FEEDBACK;
                    if (++position == line.size())
                        position = 0;
                    return output;
                }

                static constexpr double FEEDBACK = 0.86;
                static constexpr double DAMPING = 0.35;
                std::vector<double> line;
                size_t position = 0;
                double store = 0.0;
            };

            struct Allpass
            {
                double operator()(double input)
                {
                    // The slot is read before it is overwritten, so it holds the value from one
                    // line length ago. A single 1 comes out at once as -1, then, one line length
                    // apart, as 1, 0.5, 0.25 and so on.
                    const double delayed = line[position];
                    line[position] = input + delayed * 0.5;
                    if (++position == line.size())
                        position = 0;
                    return delayed - input;
                }

                std::vector<double> line;
                size_t position = 0;
            };

            Comb m_combs[2][8];
            Allpass m_allpasses[2][4];
        };

        // A dotted-eighth ping-pong echo, darker at every repeat; part of it goes on into the
        // reverb.
        void ApplyEcho(Bus& bus)
        {
            // The send enters the left line alone, and each line feeds the other, so the repeats
            // alternate: left after one delay, right after two. It has to run before ApplyReverb,
            // because it still adds to the reverb send.
            constexpr double FEEDBACK = 0.42;
            const size_t delay = MUSIC_SAMPLES_PER_BEAT * 3 / 4;
            std::vector<double> lines[2] = {std::vector<double>(delay), std::vector<double>(delay)};
            double damped[2] = {0.0, 0.0};
            for (size_t i = 0, position = 0; i < bus.echo.size(); ++i)
            {
                // Both lines are read before either is written, so the values are exactly `delay`
                // samples old.
                const double left = lines[0][position];
                const double right = lines[1][position];
                // A low-pass on what goes round the loop, not on what is heard of this repeat; the
                // loss of brightness shows from the next repeat on.
                damped[0] += 0.45 * (left - damped[0]);
                damped[1] += 0.45 * (right - damped[1]);
                lines[0][position] = bus.echo[i] + FEEDBACK * damped[1];
                lines[1][position] = FEEDBACK * damped[0];
                bus.left[i] += float(0.6 * left);
                bus.right[i] += float(0.6 * right);
                bus.reverb[i] += float(0.15 * (left + right));
                if (++position == delay)
                    position = 0;
            }
        }

        void ApplyReverb(Bus& bus)
        {
            // Small because the combs build up the signal: a constant input settles at 1 / (1 -
            // 0.86), about 7 times itself, in each of the eight, some 57 times in total. With this
            // factor about 2.9 of it reaches the mix.
            constexpr double WET = 0.05;
            Reverb reverb;
            for (size_t i = 0; i < bus.reverb.size(); ++i)
            {
                double left;
                double right;
                reverb(bus.reverb[i], left, right);
                bus.left[i] += float(WET * left);
                bus.right[i] += float(WET * right);
            }
        }

        // Writes the whole score into the bus, part by part. The chord table comes first because
        // pads, bass, arpeggios and some of the bells read it. Positions are given relative to the
        // section starts, so the offsets in the loops rely on the sections being long enough to
        // hold them.
        void Arrange(Synth& synth)
        {
            constexpr uint nightWater = MUSIC_SECTIONS[MUSIC_SECTION_NIGHT_WATER].startBar;
            constexpr uint tide = MUSIC_SECTIONS[MUSIC_SECTION_TIDE].startBar;
            constexpr uint harbourLights = MUSIC_SECTIONS[MUSIC_SECTION_HARBOUR_LIGHTS].startBar;
            constexpr uint fog = MUSIC_SECTIONS[MUSIC_SECTION_FOG].startBar;
            constexpr uint lighthouse = MUSIC_SECTIONS[MUSIC_SECTION_LIGHTHOUSE].startBar;
            constexpr uint homeward = MUSIC_SECTIONS[MUSIC_SECTION_HOMEWARD].startBar;
            constexpr uint lastLight = MUSIC_SECTIONS[MUSIC_SECTION_LAST_LIGHT].startBar;
            constexpr uint end = MUSIC_BAR_COUNT;

            // The chord of every bar.
            std::array<const Chord*, MUSIC_BAR_COUNT> chords;
            // Neighbouring entries of LOOP and FOG_LOOP differ, so their pads change with each
            // bar. OPENING and CLOSING contain repeated neighbours, which the pad loop joins into
            // longer chords.
            const Chord* const LOOP[4] = {&D_MINOR, &B_FLAT, &F_MAJOR, &C_MAJOR};
            const Chord* const FOG_LOOP[4] = {&G_MINOR, &B_FLAT, &D_MINOR, &A_MAJOR};
            const Chord* const OPENING[12] = {&D_MINOR, &D_MINOR, &B_FLAT,  &B_FLAT,  &F_MAJOR, &F_MAJOR,
                                              &C_MAJOR, &C_MAJOR, &D_MINOR, &D_MINOR, &B_FLAT,  &C_MAJOR};
            const Chord* const CLOSING[10] = {&D_MINOR, &B_FLAT,  &F_MAJOR,          &C_MAJOR,         &D_MINOR,
                                              &B_FLAT,  &G_MINOR, &A_MAJOR, &D_MINOR_ADD_NINE, &D_MINOR_ADD_NINE};
            for (uint bar = 0; bar < end; ++bar)
            {
                // LOOP is indexed by the absolute bar, the other progressions by the distance from
                // their section's start. The phrases, written over D minor, B flat, F and C,
                // therefore meet their chords when they begin at a bar divisible by four.
                if (bar < tide)
                    chords[bar] = OPENING[(bar - nightWater) % 12];
                else if (bar >= fog && bar < lighthouse)
                    chords[bar] = FOG_LOOP[(bar - fog) % 4];
                else if (bar >= lastLight)
                    chords[bar] = CLOSING[(bar - lastLight) % 10];
                else
                    chords[bar] = LOOP[bar % 4];
            }

            // Pads: a chord held over several bars sounds as one.
            const Automation padLevel = {{0, 0.05},          {tide, 0.055},     {harbourLights, 0.05},
                                         {fog - 0.5, 0.05}, {fog, 0.065},      {lighthouse - 0.5, 0.065},
                                         {lighthouse, 0.05}, {homeward, 0.055}, {end, 0.06}};
            // Cutoffs in Hz, which the pads follow while they sound. The pad level, in contrast,
            // is read once, at the bar where a chord starts, and holds for the whole chord.
            const Automation brightness = {{0, 450},        {tide, 1300},        {harbourLights, 1700}, {fog - 1, 1900},
                                           {fog, 800},      {lighthouse - 2, 1100}, {lighthouse, 2300}, {homeward, 2300},
                                           {homeward + 4, 1500}, {lastLight, 1200},  {end, 600}};
            for (uint bar = 0; bar < end;)
            {
                // Finds the first bar with another chord. The opening's two bars of D minor become
                // one pad of two bars instead of two with a fresh attack each.
                uint next = bar + 1;
                while (next < end && chords[next] == chords[bar])
                    ++next;
                // The opening chord grows out of the sea; the last one is held into the ring-out.
                const double attack = bar == 0 ? 6.0 : 0.6;
                // The last chord also sounds through half of the ring-out, and its release carries
                // on from there.
                const size_t length = At(next) - At(bar) + (next == end ? MUSIC_RING_OUT_SAMPLES / 2 : 0);
                synth.pad(chords[bar]->pad, At(bar), length, padLevel(bar), attack, 1.6, brightness);
                bar = next;
            }

            // Bass: long notes where the music breathes, a moving figure where it walks.
            auto walkingBass = [&](uint bar, double level)
            {
                // The figure below is root, root, fifth, root; its lengths of 6, 2, 6 and 2 steps
                // fill the bar. Seven semitones above the root make the fifth.
                const int root = chords[bar]->bass;
                const struct
                {
                    double step;
                    int interval;
                    double steps;
                } FIGURE[] = {{0, 0, 6}, {6, 0, 2}, {8, 7, 6}, {14, 0, 2}};
                // Slightly detached, so that each note's release ends before the next begins.
                for (const auto& note : FIGURE)
                    synth.bass(root + note.interval, At(bar, note.step), At(0, note.steps - 0.5), level);
            };
            // The last chord's bass is held into the ring-out.
            for (uint bar = tide; bar < end - 2; ++bar)
            {
                // The bass walks from the ninth bar of the tide up to the fog, and from the
                // lighthouse through the first eight bars of the way home. Elsewhere it holds one
                // note for fifteen of the sixteen steps, growing over the tide's first eight bars:
                // 0.18 at first, 0.21 by the fifth.
                const bool walking = (bar >= tide + 8 && bar < fog) || (bar >= lighthouse && bar < homeward + 8);
                if (walking)
                    walkingBass(bar, 0.24);
                else
                    synth.bass(chords[bar]->bass, At(bar), At(1) - At(0, 1),
                               bar < tide + 8 ? 0.18 + 0.06 * (bar - tide) / 8.0 : 0.21);
            }
            // One note over the last two bars, which the loop above leaves out so that nothing
            // doubles it. It takes its root from the final bar, so those two bars should share a
            // chord, as the end of CLOSING does.
            synth.bass(chords[end - 1]->bass, At(end - 2), At(2) + MUSIC_RING_OUT_SAMPLES / 2, 0.21);

            // The melody on the electric piano, doubled an octave up by the celesta at the top.
            auto phrase = [&](const MelodyNote* notes, size_t count, uint firstBar, double level, bool doubled)
            {
                for (size_t i = 0; i < count; ++i)
                {
                    const MelodyNote& note = notes[i];
                    // An eighth is two steps, so the fourth eighth of a bar lands on step 6.
                    const size_t start = At(firstBar + note.bar, 2.0 * note.eighth);
                    // Notes are played a touch shorter than written, so they breathe.
                    const size_t length = At(0, 2.0 * note.eighths) - At(0, 0.4);
                    // The first and fifth eighths of a bar are stressed; notes in between are
                    // played at 0.82 of the level.
                    const double accent = note.eighth % 4 == 0 ? 1.0 : 0.82;
                    synth.keys(note.midi, start, length, level * accent, 0.2);
                    if (doubled)
                        synth.celesta(note.midi + 12, start, 0.35 * level * accent, -0.3);
                }
            };
            constexpr size_t PHRASE_LENGTH = std::size(PHRASE_A);
            // The tide hints at the tune with its first two bars.
            constexpr size_t PHRASE_A_OPENING = 7;
            // Seven notes are exactly the first two bars of PHRASE_A, so the hint ends on a long
            // note and not in the middle of the line.
            phrase(PHRASE_A, PHRASE_A_OPENING, tide + 12, 0.15, false);
            phrase(PHRASE_A, PHRASE_LENGTH, harbourLights, 0.2, false);
            phrase(PHRASE_B, PHRASE_LENGTH, harbourLights + 4, 0.2, false);
            phrase(PHRASE_A, PHRASE_LENGTH, harbourLights + 8, 0.21, false);
            phrase(PHRASE_B, PHRASE_LENGTH, harbourLights + 12, 0.21, false);
            phrase(PHRASE_A, PHRASE_LENGTH, lighthouse, 0.22, false);
            phrase(PHRASE_B, PHRASE_LENGTH, lighthouse + 4, 0.22, false);
            phrase(PHRASE_C, PHRASE_LENGTH, lighthouse + 8, 0.23, true);
            phrase(PHRASE_B, PHRASE_LENGTH, lighthouse + 12, 0.23, true);
            phrase(PHRASE_C, PHRASE_LENGTH, lighthouse + 16, 0.24, true);
            phrase(PHRASE_A, PHRASE_LENGTH, lighthouse + 20, 0.23, true);
            phrase(PHRASE_A, PHRASE_LENGTH, homeward, 0.18, false);
            phrase(PHRASE_B, PHRASE_LENGTH, homeward + 4, 0.15, false);

            // Arpeggios over the chord, eighths or sixteenths, alternating sides.
            auto arpeggio = [&](uint bar, uint notesPerBar, double level)
            {
                const Chord& chord = *chords[bar];
                // The upper three pad notes move up one octave and the lowest up two, which
                // gathers the tones closely. D minor becomes 69, 72, 77 and 74, and ORDER plays
                // them as 69, 72, 77, 74, 72, 77, 69, 74.
                const int tones[4] = {chord.pad[1] + 12, chord.pad[2] + 12, chord.pad[3] + 12, chord.pad[0] + 24};
                constexpr uint ORDER[8] = {0, 1, 2, 3, 1, 2, 0, 3};
                for (uint i = 0; i < notesPerBar; ++i)
                {
                    // Eight notes to the bar are two steps apart and sixteen are one. The
                    // conversion to double comes first, so other counts would not be truncated to
                    // whole steps.
                    const double step = double(i) * STEPS_PER_BAR / notesPerBar;
                    const double accent = i % 4 == 0 ? 1.0 : 0.75;
                    synth.pluck(tones[ORDER[i % 8]], At(bar, step), level * accent, i % 2 == 0 ? -0.45 : 0.45);
                }
            };
            for (uint bar = tide + 8; bar < harbourLights; ++bar)
                arpeggio(bar, 8, 0.05 + 0.03 * (bar - tide - 8) / 8.0);
            for (uint bar = fog; bar < lighthouse; ++bar)
                arpeggio(bar, 8, 0.09);
            for (uint bar = lighthouse + 8; bar < homeward; ++bar)
                arpeggio(bar, 16, 0.055);
            // Fades towards a fifth of the level and carries on eight bars into the last section,
            // so the figure thins out across the boundary instead of stopping at it.
            for (uint bar = homeward; bar < lastLight + 8; ++bar)
                arpeggio(bar, 8, 0.07 * (1.0 - 0.8 * (bar - homeward) / double(lastLight + 8 - homeward)));

            // The buoy bell, out on the water at the beginning, in the fog and at the end.
            for (uint bar = nightWater + 2; bar < tide; bar += 2)
                synth.bell(bar % 4 == 2 ? 74 : 69, At(bar), 0.09, bar % 4 == 2 ? 0.5 : -0.4);
            // These bells sound halfway through the bar, on the chord's top note an octave up, and
            // change sides each time. The loop stops two bars early, where the riser begins.
            for (uint bar = fog; bar < lighthouse - 2; bar += 2)
                synth.bell(chords[bar]->pad[3] + 12, At(bar, 8), 0.08, (bar / 2) % 2 == 0 ? -0.5 : 0.5);
            // The closing strokes are on 74, and the last one drops an octave to 62.
            for (uint bar = lastLight + 2; bar < end; bar += 2)
                synth.bell(bar + 2 >= end ? 62 : 74, At(bar), 0.08, bar % 4 == 0 ? 0.4 : -0.4);

            // The beat: it comes in with the tide, holds the harbour, steps aside for the fog,
            // opens up at the lighthouse and walks home.
            uint seed = 1;
            // Noise hits take their seed from one shared counter, so no two drum hits repeat the
            // same noise. Adding, removing or moving a hit changes the seeds of those after it,
            // and with them the generated samples.
            auto hats = [&](uint bar, bool sixteenths, double level)
            {
                // Without sixteenths the loop visits even steps alone, so the swing below, which
                // delays odd steps by 0.12, takes effect only in the denser pattern.
                for (uint step = 0; step < STEPS_PER_BAR; step += sixteenths ? 1 : 2)
                {
                    // Swung sixteenths, accents on the beats, a little unevenness by hand.
                    const double swing = step % 2 == 1 ? 0.12 : 0.0;
                    const double accent = step % 4 == 0 ? 1.0 : step % 2 == 0 ? 0.7 : 0.45;
                    // Varies the level between 0.9 and 1.1 by bar and step, so it looks random yet
                    // is the same on each run.
                    const double human = 0.9 + 0.2 * Hash01(bar * 16 + step);
                    // In the sixteenth pattern the hat on step 14 rings open, with a decay of 0.22
                    // instead of 0.035 seconds, and leads into the next bar.
                    const bool open = sixteenths && step == 14;
                    synth.hat(At(bar, step + swing), level * accent * human, open ? 0.22 : 0.035, seed++);
                }
            };
            // Kicks fall on steps 0, 8 and 10, and snares answer on 4 and 12. The full version
            // adds a light kick on the last step that pushes into the next bar.
            auto beat = [&](uint bar, double level, bool full)
            {
                synth.kick(At(bar, 0), 0.64 * level);
                synth.kick(At(bar, 8), 0.6 * level);
                synth.kick(At(bar, 10), 0.26 * level);
                if (full)
                    synth.kick(At(bar, 15), 0.21 * level);
                synth.snare(At(bar, 4), 0.7 * level, seed++);
                synth.snare(At(bar, 12), 0.7 * level, seed++);
            };
            for (uint bar = tide + 8; bar < harbourLights; ++bar)
            {
                // Kicks alone at first; the hats join four bars later, where the melody's hint
                // begins.
                synth.kick(At(bar, 0), 0.47);
                synth.kick(At(bar, 8), 0.38);
                if (bar >= tide + 12)
                    hats(bar, false, 0.15);
            }
            for (uint bar = harbourLights; bar < fog; ++bar)
            {
                beat(bar, 1.0, false);
                hats(bar, false, 0.175);
            }
            // A roll into the fog.
            for (uint step = 12; step < 16; ++step)
                synth.snare(At(fog - 1, step), 0.28 + 0.08 * (step - 12), seed++);
            // The pulse returns in the ninth bar of the fog, one kick to the bar, and grows by
            // 0.04 each time towards the lighthouse.
            for (uint bar = fog + 8; bar < lighthouse; ++bar)
                synth.kick(At(bar, 0), 0.3 + 0.04 * (bar - fog - 8));
            // Two bars long and starting two bars ahead, so it ends on the very sample where the
            // cymbal and the full beat enter.
            synth.riser(At(lighthouse - 2), At(2), 0.25, seed++);
            synth.cymbal(At(lighthouse), 0.22, seed++);
            synth.cymbal(At(lighthouse + 16), 0.18, seed++);
            for (uint bar = lighthouse; bar < homeward; ++bar)
            {
                beat(bar, 1.05, true);
                // The hats double their pace in the ninth bar of the section, together with the
                // arpeggio's sixteenths and the celesta's doubling.
                hats(bar, bar >= lighthouse + 8, 0.19);
            }
            for (uint bar = homeward; bar < homeward + 8; ++bar)
            {
                synth.kick(At(bar, 0), 0.51);
                synth.kick(At(bar, 8), 0.43);
                synth.snare(At(bar, 12), 0.42, seed++);
                // Each bar is six per cent of the starting level quieter; the next loop continues
                // from about half of it with the hats alone.
                hats(bar, false, 0.15 * (1.0 - 0.06 * (bar - homeward)));
            }
            for (uint bar = homeward + 8; bar < lastLight; ++bar)
                hats(bar, false, 0.075 * (1.0 - 0.2 * (bar - homeward - 8)));

            // The sea is loud where the music is sparse and sinks beneath it elsewhere. The points
            // sit on both sides of a boundary so that the change is gradual: going into the fog it
            // rises from 0.1 to 0.4 over two bars and passes 0.25 at the boundary.
            const Automation seaLevel = {{0, 0.44},           {tide - 2, 0.44},     {tide + 2, 0.17},
                                         {harbourLights, 0.1},  {fog - 1, 0.1},       {fog + 1, 0.4},
                                         {lighthouse - 2, 0.4}, {lighthouse, 0.085},  {homeward, 0.085},
                                         {lastLight, 0.28},     {end, 0.48}};
            // Fills the whole buffer, including what follows the last bar, where the automation
            // holds its final value until the closing fade.
            synth.sea(seaLevel);
        }
    } // namespace

    // Returns left and right samples in turn. The order of the stages matters: the echo adds to
    // the reverb send, so it precedes the reverb, and the peak can be measured only when both
    // effects and the fades are in.
    std::vector<float> SynthesiseMusic()
    {
        // The synth holds two tables of 4097 doubles by value, about 65 kB, which stay off the
        // stack this way.
        const auto synth = std::make_unique<Synth>(MUSIC_SAMPLE_COUNT);
        Arrange(*synth);
        Bus& bus = synth->bus();
        ApplyEcho(bus);
        ApplyReverb(bus);

        // Faded in from silence and out to silence, then scaled to a common peak.
        const size_t fadeIn = Samples(1.5);
        // Counted back from the last sample, so the fade sets in one beat before the stretch the
        // ring-out takes up. Both fades multiply, and the first and last samples come out as
        // exactly zero.
        const size_t fadeOut = MUSIC_RING_OUT_SAMPLES + MUSIC_SAMPLES_PER_BEAT;
        double peak = 0.0;
        for (size_t i = 0; i < MUSIC_SAMPLE_COUNT; ++i)
        {
            const double gain = Rise(synth->tables(), double(i) / fadeIn) *
                                Rise(synth->tables(), double(MUSIC_SAMPLE_COUNT - 1 - i) / fadeOut);
            bus.left[i] = float(bus.left[i] * gain);
            bus.right[i] = float(bus.right[i] * gain);
            // One peak for both sides, taken after the fades; scaling the sides separately would
            // shift the stereo balance.
            peak = std::max({peak, std::fabs(double(bus.left[i])), std::fabs(double(bus.right[i]))});
        }
        // A peak of 1.78 gives a scale of 0.5. A silent mix keeps a scale of 1 instead of dividing
        // by zero.
        const double scale = peak > 0.0 ? PEAK / peak : 1.0;
        std::vector<float> interleaved(size_t(MUSIC_SAMPLE_COUNT) * MUSIC_CHANNEL_COUNT);
        for (size_t i = 0; i < MUSIC_SAMPLE_COUNT; ++i)
        {
            // This layout is written for two channels, so MUSIC_CHANNEL_COUNT has to be 2.
            interleaved[2 * i] = float(bus.left[i] * scale);
            interleaved[2 * i + 1] = float(bus.right[i] * scale);
        }
        return interleaved;
    }

    // Kept apart from the writing, so the encoded bytes can be had without touching the disk. The
    // encoder takes the number of frames, not of samples, hence the division by the channel count.
    ErrorCode EncodeMusic(const std::vector<float>& interleaved, std::vector<uint8>& bytes)
    {
        CHECK(EncodeOggVorbis(interleaved.data(), interleaved.size() / MUSIC_CHANNEL_COUNT, MUSIC_CHANNEL_COUNT,
                              MUSIC_SAMPLE_RATE, MUSIC_QUALITY, MUSIC_STREAM_SERIAL, "Harbour Light", bytes));
        return ERROR_CODE_NONE;
    }

    ErrorCode WriteMusic(const char* root, const std::vector<float>& interleaved)
    {
        std::vector<uint8> bytes;
        CHECK(EncodeMusic(interleaved, bytes));
        const std::string path = JoinPath(root, MUSIC_PATH);
        std::error_code error;
        // Does not throw, and a folder that already exists is no error. The error code is not
        // examined: if the folder could not be made, it is the write below that has to report it.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
        CHECK(WriteFile(path, bytes));
        return ERROR_CODE_NONE;
    }

    // A steady three-note chord with a short tick at the start of every second, the same on both
    // sides. The amplitudes add up to at most 3 * 0.15 + 0.3 = 0.75, so no scaling is needed. Zero
    // seconds give an empty vector.
    std::vector<float> SynthesiseTestMusic(uint seconds)
    {
        constexpr double CHORD[3] = {293.66, 349.23, 440.0};
        const size_t length = size_t(seconds) * MUSIC_SAMPLE_RATE;
        const size_t fade = Samples(0.02);
        const Tables tables;
        std::vector<float> interleaved(length * MUSIC_CHANNEL_COUNT);
        for (size_t i = 0; i < length; ++i)
        {
            const double t = double(i) / RATE;
            double value = 0.0;
            for (double frequency : CHORD)
                value += 0.15 * std::sin(2.0 * PI * frequency * t);
            // The time since the last whole second; it restarts both the tick's decay and its
            // phase, so the ticks are alike.
            const double sinceTick = t - std::floor(t);
            value += 0.3 * std::exp(-sinceTick / 0.01) * std::sin(2.0 * PI * 1760.0 * sinceTick);
            // Fades over 0.02 seconds at both ends, so a player does not click on starting or
            // stopping.
            value *= Rise(tables, double(i) / fade) * Rise(tables, double(length - 1 - i) / fade);
            interleaved[2 * i] = float(value);
            interleaved[2 * i + 1] = float(value);
        }
        return interleaved;
    }

    // Takes the complete path, unlike WriteMusic, and creates no folders, so the target folder has
    // to exist already.
    ErrorCode WriteTestMusic(const std::string& path, uint seconds)
    {
        std::vector<uint8> bytes;
        const std::vector<float> samples = SynthesiseTestMusic(seconds);
        CHECK(EncodeOggVorbis(samples.data(), samples.size() / MUSIC_CHANNEL_COUNT, MUSIC_CHANNEL_COUNT,
                              MUSIC_SAMPLE_RATE, MUSIC_QUALITY, MUSIC_STREAM_SERIAL, "Test Tone", bytes));
        CHECK(WriteFile(path, bytes));
        return ERROR_CODE_NONE;
    }
} // namespace DataGenerator
