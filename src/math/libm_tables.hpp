// The C library's constants and tables for exp, log and pow (data only).
#pragma once

#include <cstdint>

namespace siteamp::math::libm {

inline constexpr int table_bits = 7;
inline constexpr int table_size = 1 << table_bits;  // N, for all three tables

struct ExpData {
    double invln2N;    // N / ln 2
    double negln2hiN;  // -ln 2 / N, high part
    double negln2loN;  // -ln 2 / N, low part
    double shift;      // 0x1.8p52: rounds to an integer when added
    double poly[4];    // C2 to C5
    // tab[2k] = bits of T[k], tab[2k+1] = bits of H[k] - (k << 52) / N,
    // with 2^(k/N) ~= H[k] (1 + T[k]).
    std::uint64_t tab[2 * table_size];
};

struct LogEntry {
    double invc;
    double logc;
};

struct LogData {
    double ln2hi;
    double ln2lo;
    double poly[5];   // A0 to A4
    double poly1[11]; // B0 to B10, for arguments near 1
    LogEntry tab[table_size];
};

// 32 bytes an entry, so that one vector load reads the three values.
struct alignas(32) PowLogEntry {
    double invc;
    double logc;
    double logctail;
    double unused = 0.0;
};

struct PowLogData {
    double ln2hi;
    double ln2lo;
    double poly[7];  // A0 to A6
    PowLogEntry tab[table_size];
};

extern const ExpData exp_data;
extern const LogData log_data;
extern const PowLogData pow_log_data;

}  // namespace siteamp::math::libm
