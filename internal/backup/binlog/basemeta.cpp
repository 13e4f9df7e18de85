/*
 * Builds, encodes and decodes the base metadata record of a MariaDB store's dump, reads it from a
 * restored snapshot, and parses binlog coordinates out of dump text. The single field table
 * kBaseMeta drives both encoding and decoding, so key names and order are defined in one place.
 * readBaseMeta reads the file under workDir, decodes it and refuses it through hasCoordinates.
 * ParseBinlogCoordinates applies the same name check and position bounds.
 */
#include "internal/backup/binlog/basemeta.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <charconv>

#include "internal/backup/binlog/names.h"
#include "internal/backup/binlog/reader.h"
#include "internal/base/files.h"
#include "internal/base/jsonrec.h"
#include "internal/base/strings.h"

namespace tavrin::binlog {

namespace {

using jsonrec::Key;

// clang-format off: one entry a line, as the tables read best
constexpr jsonrec::Fields kBaseMeta{
    Key("store", &binlogBaseMeta::Store),
    Key("engine", &binlogBaseMeta::Engine),
    Key("serverVersion", &binlogBaseMeta::ServerVersion),
    Key("binlogFile", &binlogBaseMeta::BinlogFile),
    Key("binlogPos", &binlogBaseMeta::BinlogPos),
    Key("position", &binlogBaseMeta::Position),
    Key("format", &binlogBaseMeta::Format),
    Key("file", &binlogBaseMeta::File),
};
// clang-format on

// The file is small; anything larger is not one of ours.
constexpr size_t kMaxMetaBytes = 1 << 20;

}  // namespace

// Position is built from the same two values as BinlogFile and BinlogPos, so the fields agree:
// file "f" at position 1234 gives "f:1234". Engine and Format are fixed.
binlogBaseMeta newBaseMeta(std::string_view store, std::string_view serverVersion, std::string_view binlogFile,
                           std::int64_t binlogPos, std::string_view dumpFile) {
  return binlogBaseMeta{.Store = std::string(store),
                        .Engine = "mysql",
                        .ServerVersion = std::string(serverVersion),
                        .BinlogFile = std::string(binlogFile),
                        .BinlogPos = binlogPos,
                        .Position = fmt::format("{}:{}", binlogFile, binlogPos),
                        .Format = "sql",
                        .File = std::string(dumpFile)};
}

std::string encodeBaseMeta(const binlogBaseMeta& meta) {
  // ordered_json keeps insertion order, so keys come out in kBaseMeta's order. dump() without an
  // indent writes a single compact line.
  nlohmann::ordered_json j;
  jsonrec::WriteFields<kBaseMeta>(j, meta);
  return j.dump();
}

Result<binlogBaseMeta> decodeBaseMeta(std::string_view text) {
  TAVRIN_ASSIGN(const nlohmann::json j, jsonrec::TryParse(text));
  if (!j.is_object()) return Fail(fmt::format("expected object, got {}", j.type_name()));
  binlogBaseMeta out;
  // ReadFields reports a bad field by throwing DecodeError, which is turned into a failed Result
  // carrying its message.
  try {
    jsonrec::ReadFields<kBaseMeta>(j, out, jsonrec::Style{});
  } catch (const jsonrec::DecodeError& e) {
    return Fail(e.what());
  }
  return out;
}

bool hasCoordinates(const binlogBaseMeta& meta) {
  // Both bounds are inclusive, and a position below kMagicLen would lie before the first event.
  return isBinlogName(meta.BinlogFile) && meta.BinlogPos >= kMagicLen && meta.BinlogPos <= kMaxBinlogPos;
}

Result<binlogBaseMeta> readBaseMeta(const std::string& workDir, std::string_view store) {
  // The lambda collects both read and decode failures, so both get one "read the base's metadata"
  // wrap. The coordinate check sits outside it, so its message stays unwrapped. Reads are capped
  // at kMaxMetaBytes.
  auto meta = [&]() -> Result<binlogBaseMeta> {
    TAVRIN_ASSIGN(const std::string text,
                  fs::ReadFileInside(workDir, fs::Join({"snap", store, "tavrin-base.json"}), kMaxMetaBytes));
    return decodeBaseMeta(text);
  }();
  if (!meta) return FailWrap(meta.error(), "read the base's metadata");
  if (!hasCoordinates(*meta))
    return Fail(fmt::format("the base of store {} carries no binlog coordinates", Quote(store)));
  return meta;
}

Result<binlogCoordinates> ParseBinlogCoordinates(std::string_view text) {
  // Compiled once. Either spelling is accepted for each key, and PartialMatch takes the first
  // match anywhere in the text, capturing the file name and the digits.
  static const RE2 kCoordinates(
      R"((?:MASTER|SOURCE)_LOG_FILE\s*=\s*'([^']+)'\s*,\s*(?:MASTER|SOURCE)_LOG_POS\s*=\s*(\d+))");
  std::string file;
  std::string digits;
  if (!RE2::PartialMatch(text, kCoordinates, &file, &digits)) {
    // The trim and the 2000-byte cut keep the error message short when the dump is large.
    return Fail("no binlog coordinates in the dump: " + CutHead(TrimSpace(text), 2000));
  }
  // The coordinates go into the base's metadata and from there to the
  // replay's command line: the name as the primary's own list has it, the
  // position where a binlog's events can lie.
  if (!isBinlogName(file)) {
    return Fail(fmt::format("the dump names the binlog {}, which is not a binlog name", Quote(CutHead(file, 200))));
  }
  std::int64_t pos = 0;
  // The regex allows only digits, but the number can still overflow int64. from_chars then reports
  // an error, and the end check rejects any leftover digits. A position of 3 fails because it is
  // below kMagicLen.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pos);
  if (ec != std::errc() || end != digits.data() + digits.size() || pos < kMagicLen || pos > kMaxBinlogPos) {
    return Fail(fmt::format("binlog position {} of the dump is not an offset from {} to {}", CutHead(digits, 40),
                            kMagicLen, kMaxBinlogPos));
  }
  return binlogCoordinates{.File = std::move(file), .Pos = pos};
}

}  // namespace tavrin::binlog
