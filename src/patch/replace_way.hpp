// How a new patch takes the place of an earlier file of the same name.
// Both builds follow these rules; the platform layer only observes and acts.
//
// The new content always goes into a temporary file first, so that an
// interruption while it is written leaves the earlier patch as it was.
// What happens at commit:
//
// - Move: the temporary file takes the name in one step (a link for a
//   fresh patch, a rename or a replacing move over an earlier one). Other
//   programs see the old patch or the new one, never part of one. Chosen
//   whenever the temporary file sits beside the target and everything the
//   user set on the earlier file (owner, group, mode, access lists,
//   extended attributes, on Windows attributes and security) could be
//   given to it.
// - CopyInPlace: the finished content is copied into the earlier file in
//   one short step with the handled signals held, then the file is cut to
//   length. Chosen where a move would change what others see or is not
//   to be had: the earlier file has other names (hard links), the folder
//   takes no new file or no rename (append-only), something the user set
//   cannot be given to a new file, or the move itself is refused at commit
//   (a bind-mounted file, a sharing violation on Windows). The temporary
//   file may then sit in the system's temporary folder. Only SIGKILL or a
//   power cut during the copy can leave a mix of the two patches.
// - WriteDirect: the earlier file is cut to zero at the start and written
//   directly, as a plain create does; for a fresh patch, the file is made
//   at its name at once. Only where no temporary file can be made at all
//   (or, for a fresh patch, where the folder takes no rename of a named
//   one).
#pragma once

namespace vorendix::patch {

// The temporary file that could be made in the target's own folder.
enum class TemporaryBeside {
    None,     // the folder takes no new file
    Unnamed,  // a file with no name until commit (vanishes however the tool ends)
    Named,    // a file with a name of its own, removed on failure and on the handled signals
};

// What the platform saw of the patch file's place before the header is written.
struct ReplaceSituation {
    bool earlier_exists = false;           // a plain file is at the name, links followed
    bool earlier_has_other_names = false;  // it has more than one hard link
    TemporaryBeside beside = TemporaryBeside::None;
    bool temporary_elsewhere = false;  // where none beside: one in the system's temporary folder
    bool folder_renames = true;        // a name in the folder may be replaced or removed (not append-only)
    bool everything_kept = true;       // what the user set on the earlier file was given to the temporary one
};

enum class ReplaceWay { Move, CopyInPlace, WriteDirect };

ReplaceWay ChooseReplaceWay(const ReplaceSituation& situation);

// The way to go on when the move at commit is refused (a bind mount, an
// append-only folder seen late, a sharing violation): the copy into the
// earlier file, or nothing for a fresh patch, whose refusal is the failure.
bool CopyWhenMoveRefused(const ReplaceSituation& situation);

}  // namespace vorendix::patch
