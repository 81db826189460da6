/*
 * Builds and reads tables of small multiples of a point. The computed fixed-base table has 43
 * windows, window i holding 1 to 32 times 64^i·G; the shared one is copied once from the core's
 * comb. Lookups take a digit d counted from 1, so slot d − 1 holds d times the base. Digit 0 is
 * handled apart, because no slot stands for infinity.
 */
#include "crypto/sm2/table.hpp"

#include <memory>

#include "sm2/constants.hpp"

namespace crypto::sm2 {

namespace {
constexpr std::size_t kWindows = 43;
constexpr std::size_t kEntries = 32;
}  // namespace

const FixedBaseTable& fixed_base_table() {
    // The same points as the core's comb table, which the multiplications read directly.
    static const std::unique_ptr<const FixedBaseTable> table = [] {
        auto t = std::make_unique<FixedBaseTable>();
        const core::CombTable& comb = core::comb_table();
        t->windows.resize(kWindows);
        for (std::size_t i = 0; i < kWindows; ++i) {
            t->windows[i].reserve(kEntries);
            for (const core::Aff& a : comb[i]) t->windows[i].push_back(AffinePoint::from_core(a));
        }
        return t;
    }();
    return *table;
}

FixedBaseTable::Window build_window(const AffinePoint& base) {
    FixedBaseTable::Window w;
    w.reserve(kEntries);
    w.push_back(base);
    for (std::size_t j = 2; j <= kEntries; ++j) {
        // Each entry comes from earlier ones, so they must be filled in rising order: j = 6
        // doubles w[2] = 3·base, and j = 7 adds base to w[5] = 6·base.
        ProjectivePoint e = j % 2 == 0 ? ProjectivePoint::from_affine(w[j / 2 - 1]).dbl()
                                       : ProjectivePoint::from_affine(w[j - 2]).add_mixed(base);
        w.push_back(e.to_affine().value_or(base));
    }
    return w;
}

FixedBaseTable build_fixed_base_table() {
    FixedBaseTable t;
    AffinePoint base = AffinePoint::generator();
    for (std::size_t i = 0; i < kWindows; ++i) {
        t.windows.push_back(build_window(base));
        ProjectivePoint next = ProjectivePoint::from_affine(base);
        // Six doublings multiply the base by 64, so 43 windows span 258 bits, enough for a 256-bit
        // scalar.
        for (int d = 0; d < 6; ++d) next = next.dbl();
        base = next.to_affine().value_or(base);
    }
    return t;
}

AffinePoint window_lookup(const FixedBaseTable::Window& window, std::uint32_t d) {
    if (d == 0 || d > window.size()) detail::internal_fault("table slot exists");
    std::optional<AffinePoint> found;
    for (std::size_t slot = 1; slot <= window.size(); ++slot)
        if (slot == d) found = window[slot - 1];
    return *found;
}

// Returns true for digit 0 and leaves point untouched, so the caller must test the result before
// using point.
bool window_lookup_into(const FixedBaseTable::Window& window, std::uint32_t d, AffinePoint& point) {
    if (d == 0) return true;
    point = window_lookup(window, d);
    return false;
}

MultiplesTable build_multiples_table(const ProjectivePoint& p) {
    MultiplesTable t;
    t.entries.resize(kEntries);
    t.entries[0] = p;
    for (std::size_t i = 0; i < 16; ++i) {
        t.entries[2 * i + 1] = t.entries[i].dbl();
        // i = 0 fills 2p and 3p; i = 15 fills 32p at index 31, and the guard stops a write to
        // index 32.
        if (i < 15) t.entries[2 * i + 2] = t.entries[2 * i + 1].add(p);
    }
    return t;
}

ProjectivePoint multiples_lookup(const MultiplesTable& table, std::uint32_t d) {
    if (d == 0) return ProjectivePoint::identity();
    if (d > table.entries.size()) detail::internal_fault("table slot exists");
    return multiples_select(table, d, ProjectivePoint::identity());
}

// Unlike in multiples_lookup, a digit past the table raises no fault here: no slot matches and
// fallback comes back.
ProjectivePoint multiples_select(const MultiplesTable& table, std::uint32_t d, const ProjectivePoint& fallback) {
    ProjectivePoint running = fallback;
    if (d == 0) return running;
    for (std::size_t slot = 1; slot <= table.entries.size(); ++slot)
        if (slot == d) running = table.entries[slot - 1];
    return running;
}

}  // namespace crypto::sm2
