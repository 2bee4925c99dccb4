/*
 * Tests how a ReplaceSituation, described by designated initializers with all other fields left at
 * their defaults, is mapped to a ReplaceWay. The mapping comes from ChooseReplaceWay, and
 * CopyWhenMoveRefused decides whether a refused move falls back to copying.
 */
#include "patch/replace_way.hpp"

#include <gtest/gtest.h>

namespace {

using vorendix::patch::ReplaceSituation;
using vorendix::patch::ReplaceWay;
using vorendix::patch::TemporaryBeside;

// With no earlier file, any temporary beside gives Move, except a named one in a folder that
// refuses renames. An earlier file gets Move only when its other fields stay at their defaults.
// Other names, refused renames, an owner that cannot be kept, or a temporary only elsewhere all
// give CopyInPlace. No temporary anywhere gives WriteDirect.
TEST(ChooseReplaceWay, MovesOnlyWhereNothingTheUserSetIsLost) {
    const struct {
        const char* name;
        ReplaceSituation situation;
        ReplaceWay way;
    } cases[] = {
        {"fresh, unnamed beside", {.beside = TemporaryBeside::Unnamed}, ReplaceWay::Move},
        {"fresh, named beside", {.beside = TemporaryBeside::Named}, ReplaceWay::Move},
        {"fresh, unnamed in an append-only folder",
         {.beside = TemporaryBeside::Unnamed, .folder_renames = false}, ReplaceWay::Move},
        {"fresh, named in an append-only folder",
         {.beside = TemporaryBeside::Named, .folder_renames = false}, ReplaceWay::WriteDirect},
        {"fresh, nothing beside", {.beside = TemporaryBeside::None, .temporary_elsewhere = true},
         ReplaceWay::WriteDirect},
        {"earlier, unnamed beside", {.earlier_exists = true, .beside = TemporaryBeside::Unnamed}, ReplaceWay::Move},
        {"earlier, named beside", {.earlier_exists = true, .beside = TemporaryBeside::Named}, ReplaceWay::Move},
        {"earlier with other names",
         {.earlier_exists = true, .earlier_has_other_names = true, .beside = TemporaryBeside::Unnamed},
         ReplaceWay::CopyInPlace},
        {"earlier in an append-only folder",
         {.earlier_exists = true, .beside = TemporaryBeside::Unnamed, .folder_renames = false},
         ReplaceWay::CopyInPlace},
        {"earlier whose owner cannot be given",
         {.earlier_exists = true, .beside = TemporaryBeside::Named, .everything_kept = false},
         ReplaceWay::CopyInPlace},
        {"earlier, temporary only elsewhere",
         {.earlier_exists = true, .beside = TemporaryBeside::None, .temporary_elsewhere = true},
         ReplaceWay::CopyInPlace},
        {"earlier, no temporary anywhere", {.earlier_exists = true, .beside = TemporaryBeside::None},
         ReplaceWay::WriteDirect},
    };
    // Each failure carries the case's name.
    for (const auto& c : cases) EXPECT_EQ(vorendix::patch::ChooseReplaceWay(c.situation), c.way) << c.name;
}

TEST(CopyWhenMoveRefused, OnlyAnEarlierFileTakesTheCopy) {
    EXPECT_TRUE(vorendix::patch::CopyWhenMoveRefused({.earlier_exists = true, .beside = TemporaryBeside::Named}));
    // The same situation without an earlier file gives false.
    EXPECT_FALSE(vorendix::patch::CopyWhenMoveRefused({.beside = TemporaryBeside::Named}));
}

}  // namespace
