// The platform's own logs as inputs: the engine's, the helper's and
// Vector's journals and ClickHouse's server log into _internal, the audit log
// into _audit, added once per install; and the doctor's "self-logging" row.
//
//   for (const auto& in : SelfInputs(root)) ...
//   if (ORV_TRY(selfInputs(*installer, *store))) ORV_CHECK(installer->saveState());
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/ingest/input.h"
#include "internal/ingest/store.h"
#include "internal/install/installer.h"

namespace orvanel::install {

// The four self inputs, their paths under root.
std::vector<ingest::Input> SelfInputs(const std::string& root);

// Adds the self inputs the store lacks, once per install: an input of the
// same id is the operator's and stays, and once install.json records the step
// a deleted self input is not brought back. True when the install record
// changed and is to be saved: the caller saves it, with root's own file
// identity where the store was written with the engine's.
base::Result<bool> selfInputs(Installer& in, ingest::Store& store);

}  // namespace orvanel::install
