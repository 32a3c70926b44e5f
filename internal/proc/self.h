// The running program's own file, and the durable copy it is put in place
// with. The path /proc/self/exe names may be gone or another build by now
// (an upgrade or a package update replaced it while this runs): the program
// is read through /proc/self/exe itself, never by that path.
//
//   std::string name;
//   if (ORV_TRY(proc::CopySelf(dest, &name))) log("copied " + name);
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/base/error.h"

namespace orvanel::proc {

// What /proc/self/exe names ("PATH (deleted)" once the file was replaced),
// for what a program says; "/proc/self/exe" when it cannot be read.
std::string SelfName();
// The path a later process runs this program by (a unit started by
// systemd-run, a command printed for the operator): SelfName without the
// kernel's " (deleted)", so that after a replace it names the new build, as
// Go's os.Executable does. Readlink's own failure when it cannot be read.
base::Result<std::string> Executable();

// Copies src to dest (mode) through "<dest>.part": flushed, renamed and the
// rename flushed, so a power cut leaves the old dest or the whole new one.
// The old dest stays on any failure.
base::Status CopyFile(const std::string& src, const std::string& dest, mode_t mode);

// The pieces of CopyFile, for a writer that fills its ".part" itself: all of
// p written to fd (path for the error), and the finished part made dest.
base::Status WriteAll(int fd, const char* p, size_t n, const std::string& path);
base::Status CommitPart(int fd, const std::string& part, const std::string& dest);

// The running program put at dest (mode 0755) unless dest is that program
// already (false then). name is SelfName(), for what the caller says.
base::Result<bool> CopySelf(const std::string& dest, std::string* name);

}  // namespace orvanel::proc
