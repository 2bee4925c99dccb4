#include "patch/replace_way.hpp"

namespace vorendix::patch {

ReplaceWay ChooseReplaceWay(const ReplaceSituation& s) {
    if (!s.earlier_exists) {
        // A fresh patch: an unnamed file is linked to the name, which any
        // folder that takes a new file allows; a named one must be renamed.
        if (s.beside == TemporaryBeside::Unnamed) return ReplaceWay::Move;
        if (s.beside == TemporaryBeside::Named && s.folder_renames) return ReplaceWay::Move;
        return ReplaceWay::WriteDirect;
    }
    if (s.beside == TemporaryBeside::None) {
        return s.temporary_elsewhere ? ReplaceWay::CopyInPlace : ReplaceWay::WriteDirect;
    }
    if (s.earlier_has_other_names || !s.folder_renames || !s.everything_kept) return ReplaceWay::CopyInPlace;
    return ReplaceWay::Move;
}

bool CopyWhenMoveRefused(const ReplaceSituation& s) { return s.earlier_exists; }

}  // namespace vorendix::patch
