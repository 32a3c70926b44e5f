// The number of rows a Parquet file says it holds, read from its footer and
// nothing else of Parquet: "PAR1" at both ends, the footer's length bounded
// by the file, the file metadata in Thrift's compact protocol with every
// field but num_rows skipped.
//
//   int64_t rows = ORV_TRY(ParquetRowsOf(path));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::storage {

// From the whole file's bytes.
base::Result<int64_t> ParquetRows(std::string_view file);
// From a file on disk, reading only its two ends.
base::Result<int64_t> ParquetRowsOf(const std::string& path);
// From the footer's metadata bytes alone (between the head magic and the
// length): the field num_rows of FileMetaData.
base::Result<int64_t> footerRows(std::string_view meta);

}  // namespace orvanel::storage
