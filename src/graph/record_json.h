// The stored JSON form of the graph records: one compact object per record,
// keys in declaration order, and strict readers for the file, directory and
// cluster nodes. Reentrant.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <memory>
#include <vector>

#include "kit/json_pull.h"
#include "kit/text_arena.h"
#include "graph/records.h"

namespace graph {

// Why a record could not be written; `message` is the text shown.
struct WriteError {
  std::string message;
};

// Each writer appends the record's compact JSON to `out`, or fails and leaves
// `out` as it was. A record fails to write when its path is not valid UTF-8
// ("path contains invalid UTF-8 characters"), when another of its texts is
// not valid UTF-8, or when a real that must read back as a number is not
// finite (a cluster's confidence; an assessment's classification confidence
// or evidence weight), so that every record written reads back.
// A file node leaves out `last_used_at`, `last_used_source` and
// `audio_metadata` when absent; every other absent value is written null.
std::expected<void, WriteError> write_json(std::string& out, const FileNode& node);
std::expected<void, WriteError> write_json(std::string& out, const DirectoryNode& node);
std::expected<void, WriteError> write_json(std::string& out, const ClusterNode& cluster);
// The same with the cluster's `member_count` members given by `member(k)`
// (its own `members` not read): a cluster of a million members need not
// hold a string per member to be written.
std::expected<void, WriteError> write_json(std::string& out, const ClusterNode& cluster, std::size_t member_count,
                                           const std::function<std::string_view(std::size_t)>& member);
// The same with the member list written by `write_members(out)`, which
// appends the JSON array of the members to `out` exactly as
// json::append_string_list does and returns whether every member was valid
// UTF-8: a writer may make a long list in parts, side by side.
std::expected<void, WriteError> write_json_with_members(std::string& out, const ClusterNode& cluster,
                                                        const std::function<bool(std::string&)>& write_members);
// An edge's non-finite weight is written null (edges are never read back).
std::expected<void, WriteError> write_json(std::string& out, const Edge& edge);
void write_json(std::string& out, const MediaMeta& media);

// Readers of the object form: keys matched exactly, unknown keys skipped,
// a repeated key refused, required keys checked, null or a missing key read
// as absent for optional values (a missing `allocated_size` as 0).
bool read_json(kit::json::PullReader& in, FileNode& out);
bool read_json(kit::json::PullReader& in, DirectoryNode& out);
bool read_json(kit::json::PullReader& in, ClusterNode& out);
bool read_json(kit::json::PullReader& in, MediaMeta& out);

// A cluster's member ids read as views rather than a string each (a cluster
// may hold every file of a tree): of the text read, which must outlive
// them, or, for an id written with escapes, of a copy kept in `decoded`.
struct MemberIdViews {
  std::vector<std::string_view> ids;
  std::unique_ptr<kit::TextArena> decoded;
};
// A cluster node read so: `node` holds every other member (its own
// `members` stays empty). It reads the cluster node's form with the same
// rules and messages as read_json of a ClusterNode.
struct ClusterNodeViews {
  ClusterNode node;
  MemberIdViews members;
};
bool read_json(kit::json::PullReader& in, MemberIdViews& out);
bool read_json(kit::json::PullReader& in, ClusterNodeViews& out);

// Each reads exactly one record from `text` (white space may surround it);
// the error carries the reader's message with its line and column.
std::expected<FileNode, kit::json::ReadError> read_file_node(std::string_view text);
// The same into `out`, which the caller may have placed where the record is
// to stay (a listing's vector): the compact stored form is read in one quick
// pass (compact_file_node.h), anything else by the general reader, with the
// same results and messages.
std::expected<void, kit::json::ReadError> read_file_node_into(std::string_view text, FileNode& out);
std::expected<DirectoryNode, kit::json::ReadError> read_directory_node(std::string_view text);
std::expected<ClusterNode, kit::json::ReadError> read_cluster_node(std::string_view text);

}  // namespace graph
