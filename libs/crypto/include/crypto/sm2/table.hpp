#pragma once
// Precomputed multiples for the scalar multiplications, with the lookups over them.

#include <cstdint>
#include <vector>

#include "crypto/sm2/point.hpp"

namespace crypto::sm2 {

// Window i (0 ≤ i ≤ 42) holds j·2^(6i)·G for j = 1 … 32, in affine form.
struct FixedBaseTable {
    using Window = std::vector<AffinePoint>;
    std::vector<Window> windows;
};

// Entry j − 1 is j·P for j = 1 … 32, each with the Z its formula produced.
struct MultiplesTable {
    std::vector<ProjectivePoint> entries;
};

// The process-wide table, built once on first use and shared read-only.
const FixedBaseTable& fixed_base_table();
// A fresh table built point by point with the projective formulas (43 windows).
FixedBaseTable build_fixed_base_table();
// 1·B … 32·B in affine form.
FixedBaseTable::Window build_window(const AffinePoint& base);

// Entry d − 1 (d in 1 … 32), read with a scan of every slot.
AffinePoint window_lookup(const FixedBaseTable::Window& window, std::uint32_t d);
// d ≠ 0: `point` becomes entry d − 1 and the answer is false; d = 0: `point` is untouched, answer true.
bool window_lookup_into(const FixedBaseTable::Window& window, std::uint32_t d, AffinePoint& point);

MultiplesTable build_multiples_table(const ProjectivePoint& p);
// The identity for d = 0, else entry d − 1 (d up to 32).
ProjectivePoint multiples_lookup(const MultiplesTable& table, std::uint32_t d);
// The default for d = 0 or d above 32, else entry d − 1.
ProjectivePoint multiples_select(const MultiplesTable& table, std::uint32_t d, const ProjectivePoint& fallback);

}  // namespace crypto::sm2
