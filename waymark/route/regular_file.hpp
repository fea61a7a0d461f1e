// Reading the route's files without ever blocking on one: a FIFO, a device or
// a directory in place of a store file, a milestone image or the commit
// journal is refused before anything is read from it, and so is a file larger
// than the reader can use.
#pragma once

#include <cstddef>
#include <string>

namespace waymark {

// Reads the whole regular file at `path` (symbolic links are followed) into
// `content`. False, with a short reason in `reason` ("it cannot be opened (No
// such file or directory)", "it is not a regular file (a FIFO)", "it is
// larger than 67108864 bytes", ...), when the file cannot be read whole.
// Opening never waits for a writer: the file is opened without blocking and
// checked to be regular before the first read.
bool readRegularFile(const std::string& path, std::size_t maxBytes, std::string& content,
                     std::string& reason);

// What kind of file `path` names when it is not a regular file ("a directory",
// "a FIFO", ...), or "" when it is a regular file or does not exist.
std::string nonRegularKind(const std::string& path);

}  // namespace waymark
