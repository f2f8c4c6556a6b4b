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

// Search that first tries the cell of the previous point, then the cell that
// an evenly spaced axis would give (and its neighbours), before falling back
// on the bisection.
//
// On a monotone axis the indices that reach x form a prefix 0..K of the axis,
// and the bisection ends on r = min(K, n - 2): every lo it keeps reaches x,
// every hi it lowers does not. So r is the bisection's answer exactly when r
// reaches x and either r = n - 2 or r + 1 does not reach x; a cell is accepted
// on that test alone, wherever the guess came from. On an axis that is not
// monotone (or n < 3, or x not a number, which reaches nothing) every point
// is bisected.
template <bool Falling>
class CellSearch {
public:
    // walk: the axis has been found monotone. start: the cell tried first (the
    // last cell of an earlier search of the same axis; anything outside
    // 0..n-2 counts as 0).
    CellSearch(const float *a, int32_t n, bool walk, int32_t start = 0)
        : CellSearch(a, n, walk, start, walk && n >= 3 ? shape(a, n) : Shape{}) {}

    // What the guess takes from the axis, for an axis searched again and again:
    // shape(a, n) once, then the constructor below.
    struct Shape {
        float first = 0.0f;
        float per_unit = 0.0f;
        float max_cell = 0.0f;
    };
    static Shape shape(const float *a, int32_t n) {
        Shape s;
        s.first = a[0];
        const float span = Falling ? a[0] - a[n - 1] : a[n - 1] - a[0];
        const float cells = static_cast<float>(n - 1);
        // Comparisons written so that a span that is not a positive number
        // leaves the guess at 0.
        s.per_unit = span > 0.0f ? cells / span : 0.0f;
        s.max_cell = static_cast<float>(n - 2);
        return s;
    }
    CellSearch(const float *a, int32_t n, bool walk, int32_t start, const Shape &s)
        : a_(a), n_(n), walk_(walk && n >= 3), last_(start >= 0 && start <= n - 2 ? start : 0),
          first_(s.first), per_unit_(s.per_unit), max_cell_(s.max_cell) {}

    // The first index of x's cell, for x inside the axis.
    int32_t find(float x) {
        if (walk_) {
            const int32_t prev = last_;
            if (accepts(prev, x)) {
                far_ = false;
                return prev;
            }
            int32_t r = guess(x);
            for (int step = 0; step <= kMaxSteps; ++step) {
                if (!reaches<Falling>(a_[r], x)) {
                    if (r == 0) break;
                    --r;
                } else if (r == n_ - 2 || !reaches<Falling>(a_[r + 1], x)) {
                    last_ = r;
                    far_ = r - prev > 1 || prev - r > 1;
                    return r;
                } else {
                    ++r;
                }
            }
        }
        last_ = bisect<Falling>(a_, n_, x);
        far_ = true;
        return last_;
    }

    // True when the axis is walked: monotone, of three entries or more. Then
    // find(x) is r exactly when a[r] reaches x and r = n - 2 or a[r + 1] does
    // not, so that the points of one cell can be told by its bounds alone.
    bool walks() const { return walk_; }
    // The cell of the last search, to start a later one from.
    int32_t last() const { return last_; }
    // True when the last cell lies more than one cell from the one before:
    // the point jumped, and its grid lines are likely not in the caches.
    bool far() const { return far_; }

private:
    // Cells walked from the guess before the bisection takes over: on evenly
    // spaced axes the guess is the cell or its neighbour.
    static constexpr int kMaxSteps = 2;

    bool accepts(int32_t r, float x) const {
        return reaches<Falling>(a_[r], x) && (r == n_ - 2 || !reaches<Falling>(a_[r + 1], x));
    }

    // The cell of x on an evenly spaced axis through a[0] and a[n-1], clamped
    // to 0..n-2 (a NaN lands on 0).
    int32_t guess(float x) const {
        float g = (Falling ? first_ - x : x - first_) * per_unit_;
        g = g > 0.0f ? g : 0.0f;
        g = g < max_cell_ ? g : max_cell_;
        return static_cast<int32_t>(g);
    }

    const float *a_;
    int32_t n_;
    bool walk_;
    int32_t last_;
    bool far_ = true;
    float first_ = 0.0f;
    float per_unit_ = 0.0f;
    float max_cell_ = 0.0f;
};

}  // namespace getanc::interp
