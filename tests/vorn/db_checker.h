/*
 * Walks the trees of an open database from the roots its transactional memory reports and gathers
 * what it finds in one result. The directories lead to tables, the tables to pages, and multimap
 * tables to further subtrees. Each tree adds its pages to a shared reachable set, while freed-page
 * lists fill a second set. The two sets are compared only once every walk has ended, because a
 * list read late may name a page reached early. Problems are collected as text rather than thrown,
 * so one run can report several.
 */
#pragma once
// Integrity check of a whole open database, for tests: every tree of the
// latest commit (both table directories, every table they list, every
// subtree of a multimap table, the legacy freed tree) passes the B-tree
// checker; every reachable page and every page listed in a freed-page table
// is allocated; no page is reachable twice or both reachable and listed as
// freed.

#include <set>
#include <string>

#include "vorn/btree_checker.h"
#include "vorn/db.h"
#include "vorn/multimap_table.h"
#include "vorn/tree_store/table_tree_base.h"

namespace vorn::testing {

struct DatabaseCheck {
  std::vector<std::string> problems;
  std::set<tree_store::PageNumber> reachable;
  // Pages named in the values of freed-page tables; the pages holding those tables themselves
  // count as reachable.
  std::set<tree_store::PageNumber> listed_free;

  bool ok() const { return problems.empty(); }
  std::string text() const {
    std::string out;
    for (const auto& p : problems) out += p + "\n";
    return out;
  }
};

inline DatabaseCheck check_database(const Database& db) {
  using namespace tree_store;
  DatabaseCheck out;
  const auto& mem = db.mem();
  auto store = reader_page_store(mem);
  // Taken once, before the roots are read: a commit during the check would have newer trees judged
  // against older allocations.
  auto allocators = mem->allocators_copy();
  auto is_allocated = [&](PageNumber p) {
    // The region is tested first, so a damaged page number is reported as not allocated instead of
    // indexing past the vector.
    return p.region < allocators.region_allocators.size() &&
           allocators.region_allocators[p.region].is_allocated(p.page_index, p.page_order);
  };
  auto add_tree = [&](const std::string& what, std::optional<BtreeHeader> root, TreeTypes types) {
    auto check = tree_store::testing::check_btree(*store, root, types, is_allocated);
    for (const auto& p : check.problems) out.problems.push_back(what + ": " + p);
    for (PageNumber p : check.pages) {
      // The set spans all trees, so if tables a and b both reach one page, the insert for a
      // succeeds and the one for b fails, and b is reported.
      if (!out.reachable.insert(p).second) out.problems.push_back(what + ": page " + p.text() + " shared");
    }
  };
  auto page_lists = TreeTypes::of(kTransactionIdWithPaginationType, kPageListType);
  auto add_listed = [&](const std::string& what, std::optional<BtreeHeader> root) {
    auto tree = Btree::make(root, store, page_lists);
    // An early return ends only this list; the caller goes on with the remaining trees.
    if (!tree) return out.problems.push_back(what + ": " + tree.error().text());
    auto range = tree->range(KeyRange::all());
    if (!range) return out.problems.push_back(what + ": " + range.error().text());
    // The outer value ends the loop when the range is exhausted; the inner one carries a read
    // error.
    while (auto e = range->next()) {
      if (!*e) return out.problems.push_back(what + ": " + e->error().text());
      auto pages = read_page_list((*e)->value);
      if (!pages) return out.problems.push_back(what + ": " + pages.error().text());
      for (PageNumber p : *pages) {
        if (!is_allocated(p)) out.problems.push_back(what + ": listed page " + p.text() + " is free");
        if (!out.listed_free.insert(p).second) out.problems.push_back(what + ": page " + p.text() + " listed twice");
      }
    }
  };
  // The outer tree, then every subtree its collections name.
  auto add_multimap = [&](const std::string& what, const InternalTableDefinition& def) {
    TreeTypes outer{compare_bytes, def.fixed_key_size, std::nullopt};
    // This result supplies only the page list; its problems are left to add_tree below, which
    // would otherwise report them twice.
    auto check = tree_store::testing::check_btree(*store, def.table_root, outer, is_allocated);
    add_tree(what, def.table_root, outer);
    for (PageNumber page : check.pages) {
      auto bytes = store->get_page(page);
      if (!bytes) return out.problems.push_back(what + ": " + bytes.error().text());
      auto roots = parse_subtree_roots(bytes->bytes, page, def.fixed_key_size);
      if (!roots) return out.problems.push_back(what + ": " + roots.error().text());
      for (const BtreeHeader& root : *roots) {
        // The values of a multimap key are the keys of its subtree, hence the value size as key
        // width and 0 as value width.
        add_tree(what + " subtree", root, TreeTypes{compare_bytes, def.fixed_value_size, 0});
      }
    }
  };
  auto add_directory = [&](const std::string& what, std::optional<BtreeHeader> root) {
    add_tree(what, root, TreeTypes::of(kStrType, kTableDefinitionType));
    auto tree = Btree::make(root, store, TreeTypes::of(kStrType, kTableDefinitionType));
    if (!tree) return out.problems.push_back(what + ": " + tree.error().text());
    auto range = tree->range(KeyRange::all());
    if (!range) return out.problems.push_back(what + ": " + range.error().text());
    while (auto e = range->next()) {
      if (!*e) return out.problems.push_back(what + ": " + e->error().text());
      std::string name(as_text((*e)->key));
      auto def = InternalTableDefinition::from_bytes((*e)->value);
      if (!def) return out.problems.push_back(what + " " + name + ": " + def.error().text());
      // Byte order is assumed except for the two key types below; another table type with its own
      // order needs a case here.
      KeyCompare compare = compare_bytes;
      if (def->key_type.name == kTransactionIdWithPaginationType.name) compare = kTransactionIdWithPaginationType.compare;
      if (def->key_type.name == kAllocatorStateKeyType.name) compare = kAllocatorStateKeyType.compare;
      if (def->table_type == TableType::Multimap) {
        add_multimap(what + " multimap " + name, *def);
        continue;
      }
      add_tree(what + " table " + name, def->table_root, def->tree_types(compare));
      if (def->table_root && def->table_root->length != def->table_length) {
        out.problems.push_back(what + " table " + name + ": stored length differs from its root");
      }
      if (name == "data_pages_unreachable" || name == "system_pages_unreachable") {
        add_listed(what + " " + name, def->table_root);
      }
    }
  };
  add_directory("user directory", mem->get_data_root());
  add_directory("system directory", mem->get_system_root());
  add_tree("legacy freed tree", mem->get_freed_root(), page_lists);
  add_listed("legacy freed tree", mem->get_freed_root());
  // Has to follow every add_tree and add_listed call, since both sets must be complete.
  for (PageNumber p : out.listed_free) {
    if (out.reachable.contains(p)) out.problems.push_back("page " + p.text() + " reachable and listed as freed");
  }
  return out;
}

}  // namespace vorn::testing
