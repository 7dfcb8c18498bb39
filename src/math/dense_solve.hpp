// A small dense linear system, and the Gram matrix of normal equations, with
// the same bits on every CPU.
//
// The package's searches (matching's wavelet steps) solve normal equations of
// tens of unknowns. LAPACK picks its kernels by the CPU, so its answers differ
// in their last bits from one machine to another; this is Gaussian
// elimination with partial pivoting in plain scalar arithmetic, each
// operation rounded on its own and in a fixed order, built without
// contraction into fused multiply-adds like the rest of the package.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

namespace siteamp::math {

// Solves a x = b for a square `a` (n x n, row-major) and `b` (n values):
// x into `b`, `a` overwritten by the elimination. The pivot of each column
// is the first of its largest magnitude from the diagonal down; each row
// below loses f = a[r][i] / a[i][i] times the pivot's row; then x[i] =
// (b[i] - a[i][i+1] x[i+1] - a[i][i+2] x[i+2] - ...) / a[i][i], the terms
// taken in that order. False (and `a`, `b` partly changed) where a pivot is
// 0 or a value is not finite.
inline bool solve_dense(double* a, double* b, std::size_t n) noexcept {
    for (std::size_t k = 0; k < n * n; ++k) {
        if (!std::isfinite(a[k])) {
            return false;
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!std::isfinite(b[k])) {
            return false;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t pivot = i;
        for (std::size_t r = i + 1; r < n; ++r) {
            if (std::fabs(a[r * n + i]) > std::fabs(a[pivot * n + i])) {
                pivot = r;
            }
        }
        if (a[pivot * n + i] == 0.0) {
            return false;
        }
        if (pivot != i) {
            for (std::size_t c = i; c < n; ++c) {
                std::swap(a[i * n + c], a[pivot * n + c]);
            }
            std::swap(b[i], b[pivot]);
        }
        const double* row = a + i * n;
        for (std::size_t r = i + 1; r < n; ++r) {
            double* below = a + r * n;
            const double f = below[i] / row[i];
            for (std::size_t c = i + 1; c < n; ++c) {
                const double term = f * row[c];
                below[c] = below[c] - term;
            }
            const double term = f * b[i];
            b[r] = b[r] - term;
        }
    }
    for (std::size_t i = n; i-- > 0;) {
        const double* row = a + i * n;
        double rest = b[i];
        for (std::size_t c = i + 1; c < n; ++c) {
            const double term = row[c] * b[c];
            rest = rest - term;
        }
        b[i] = rest / row[i];
    }
    return true;
}

// gram = a^T a for `a` (rows x columns, row-major) into `gram` (columns x
// columns, row-major): each entry the sum over the rows in order of the
// rounded products, symmetric to the bit (entry (j, i) is entry (i, j)).
inline void gram_matrix(const double* a, std::size_t rows, std::size_t columns, double* gram) noexcept {
    for (std::size_t i = 0; i < columns; ++i) {
        for (std::size_t j = i; j < columns; ++j) {
            double sum = 0.0;
            for (std::size_t p = 0; p < rows; ++p) {
                const double term = a[p * columns + i] * a[p * columns + j];
                sum = sum + term;
            }
            gram[i * columns + j] = sum;
            gram[j * columns + i] = sum;
        }
    }
}

}  // namespace siteamp::math
