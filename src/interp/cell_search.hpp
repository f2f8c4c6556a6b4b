// Cell search along one grid axis: the bisection of the point sampler, and a
// search that starts from the previous point's cell and finds the same cell.
//
// Both work on a point x inside the axis (a[0] reaches x; see below). The
// latitude axis falls with the index, the longitude axis rises. "Index k
// reaches x" means a[k] >= x on the falling axis and a[k] <= x on the rising
// one; the bisection keeps lo reaching x and hi either the last index or not
// reaching x, so it ends on the pair (lo, lo + 1).
#pragma once

#include <cstdint>

namespace getanc::interp {

// Falling axis: true when a[k] >= x. Rising axis: true when a[k] <= x.
template <bool Falling>
inline bool reaches(float a, float x) {
    if constexpr (Falling) {
        return a >= x;
    } else {
        return a <= x;
    }
}

// The bisection over a[0..n-1], n >= 2: lo = 0, hi = n - 1; with mid = (lo +
// hi) / 2, hi = mid when a[mid] lies beyond x (x > a[mid] on the falling axis,
// a[mid] > x on the rising one), else lo = mid, until hi = lo + 1. Returns lo:
// the first row of the cell (falling), or its western column (rising).
template <bool Falling>
inline int32_t bisect(const float *a, int32_t n, float x) {
    int32_t lo = 0;
    int32_t hi = n - 1;
    while (hi - lo > 1) {
        const int32_t mid = (lo + hi) / 2;
        const bool beyond = Falling ? x > a[mid] : a[mid] > x;
        if (beyond) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return lo;
}

// True when the axis never rises (Falling) or never falls (rising) from one
// index to the next, and holds no NaN. Reads every element; no early exit, so
// that the loop can be vectorised.
template <bool Falling>
inline bool monotone(const float *a, int32_t n) {
    bool ok = true;
    for (int32_t k = 0; k + 1 < n; ++k) ok &= reaches<Falling>(a[k], a[k + 1]);
    return ok;
}

// Search that starts from the cell of the previous point and walks a few
// cells towards x before falling back on the bisection.
//
// On a monotone axis the indices that reach x form a prefix 0..K of the axis,
// and the bisection ends on r = min(K, n - 2): every lo it keeps reaches x,
// every hi it lowers does not. So r is the bisection's answer exactly when r
// reaches x and either r = n - 2 or r + 1 does not reach x; the walk accepts a
// cell on that test alone. On an axis that is not monotone (or n < 3, or x not
// a number, which reaches nothing) every point is bisected.
template <bool Falling>
class CellSearch {
public:
    // walk: the axis has been found monotone.
    CellSearch(const float *a, int32_t n, bool walk) : a_(a), n_(n), walk_(walk && n >= 3) {}

    // The first index of x's cell, for x inside the axis.
    int32_t find(float x) {
        if (walk_) {
            int32_t r = last_;
            for (int step = 0; step <= kMaxSteps; ++step) {
                if (!reaches<Falling>(a_[r], x)) {
                    if (r == 0) break;
                    --r;
                } else if (r == n_ - 2 || !reaches<Falling>(a_[r + 1], x)) {
                    last_ = r;
                    walked_ = true;
                    return r;
                } else {
                    ++r;
                }
            }
        }
        last_ = bisect<Falling>(a_, n_, x);
        walked_ = false;
        return last_;
    }

    // True when the last cell was found by the walk, false when it was bisected.
    bool walked() const { return walked_; }

private:
    // Cells walked before the bisection takes over: neighbouring points of a
    // scan lie in the same cell or the next one.
    static constexpr int kMaxSteps = 2;

    const float *a_;
    int32_t n_;
    bool walk_;
    int32_t last_ = 0;
    bool walked_ = false;
};

}  // namespace getanc::interp
