// The archive's folder: the catalogue beside "vehicles/VEHICLE/CARD/", each
// card folder holding a verified copy of the card's index and data files.
#pragma once

#include <string>

#include "archive/card_record.h"
#include "progress.h"

namespace quodex::cli::inline archive {

// The embedded catalogue's file in the archive.
inline constexpr char kCatalogueFileName[] = "catalogue.sqlite";

// Throws std::invalid_argument unless id can name a vehicle: a name, never a
// path ("", ".", "..", a slash, a control character).
void CheckVehicleId(const std::string& id);

// Throws std::invalid_argument when the archive lies in the card: the card
// is only ever read.
void CheckArchiveOutside(const std::string& archive, const std::string& root);

// ARCHIVE/vehicles/VEHICLE/CARD, absolute.
std::string CardFolder(const std::string& archive, const std::string& vehicle,
                       const std::string& card);

// Copies the card's files into its folder in the archive: each under a
// temporary name, synced, read back and held against the card's SHA-256,
// then renamed into place. A file already there with the same digest (a run
// that was stopped, an ingest of the same card at the same time) is kept;
// one with another digest is never overwritten. Throws std::runtime_error.
void CopyCardFiles(const std::string& root, const CardRecord& card, const std::string& folder,
                   ProgressMode mode);

}  // namespace quodex::cli::inline archive
