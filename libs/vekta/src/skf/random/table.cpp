/*
 * Loads the one random-number export, whose absence fails the load.
 */
#include "skf/table_shape.hpp"

namespace vekta {
namespace {

constexpr auto kMembers = std::tuple{
    VEKTA_REQUIRED(RandomGenerator, gen_random, SKF_GenRandom),
};

}  // namespace

VEKTA_DEFINE_TABLE(RandomGenerator)

}  // namespace vekta
