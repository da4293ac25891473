// The generic JSON value tree, for the documents that are built or taken
// apart member by member where no record fits (census bodies, federation
// envelopes, the command line's --json envelopes, offload receipt details).
// `Tree` keeps object members in ascending key order, `OrderedTree` in the
// order they were added. The rest of the code names these two and this
// header, never the library behind them. Records have field lists of their
// own and are read through json_read.h and written through json_write.h;
// this header adds the conversions between a tree and the reader's Value,
// and a tree's exact text.
//
// Thread rules: trees are plain values; the functions are reentrant.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kit/json_read.h"
#include "kit/json_write.h"

namespace kit::json {

// (The aliases themselves are declared in json_read.h, which names them in
// its own declarations.)

// Conversions to and from trees (a repeated key: the last wins). Values
// converted from a tree have no position and their errors show none.
Value from_tree(const OrderedTree& tree);
Value from_tree(const Tree& tree);
OrderedTree to_tree(const Value& value);

// A tree's exact text, as the Writer writes it (Writer::value).
std::string to_compact(const OrderedTree& tree);
std::string to_pretty(const OrderedTree& tree);
std::string to_compact(const Tree& tree);
std::string to_pretty(const Tree& tree);

}  // namespace kit::json
