// What the fuzz targets share: a private platform root for the whole run, and
// the one input file a file reader's target opens from it.
//
// The root is made in the temporary folder on first use, VORN_PLATFORM_ROOT
// points at it for the rest of the run, and it is removed when the process
// exits normally (a crash leaves it behind, for the input to be looked at).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
struct VdbTable;
}

namespace vorn::fuzz {

// The run's private root as a native path (made on first call; a root that
// cannot be made ends the process, as no input could be tried).
const std::string& fuzz_root();

// Writes size bytes at data as the file at the root-relative path name
// ("/in.vdb"), replacing what was there, folders made as needed. Returns
// the library path of the file (name itself). Ends the process when the file
// cannot be written.
std::string fuzz_put_file(const std::string& name, const uint8_t* data, size_t size);

// Splits the input at the first occurrence of separator: the part before it
// into first, the rest into second. Without one, everything is first.
void fuzz_split(const uint8_t* data, size_t size, const std::string& separator, std::string& first,
                std::string& second);

// Writes the input as the table file name and opens it on partition 1,
// read-only unless another mode is given (the file is the input's copy:
// changes to it go nowhere else; read_once: as a handle for one operation,
// never mapped). The open handle, or null when the engine refused the file.
// Close it with fuzz_close_table.
VdbTable* fuzz_open_table(const std::string& name, const uint8_t* data, size_t size, bool read_once = false,
                          char mode = 'R');
// Closes and frees a handle of fuzz_open_table (null is accepted).
void fuzz_close_table(VdbTable* t);

// Reads every record of t in physical order (slot 7) into record (at least
// the record length), at most bound of them; more than bound records is a
// walk that does not end, and stops the process.
void fuzz_scan_records(VdbTable* t, size_t bound, std::vector<uint8_t>& record);

// The most steps a walk over the records or keys of a table file of size
// bytes can take when every record is at least min_length bytes long: a
// walk that goes on past it repeats itself.
size_t fuzz_walk_bound(size_t size, int32_t min_length);

}  // namespace vorn::fuzz
