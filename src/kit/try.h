// Passing a failure up. Most functions here return std::expected and, on a
// failed call, return that call's error as it is:
//
//   auto nodes = read_nodes(db);
//   if (!nodes) return std::unexpected(nodes.error());
//
// These two macros write that once. The error is moved, never replaced or
// wrapped; where a module wraps a lower error in its own, write that by hand.
//
//   VD_TRY(write_plan(path, plan));                  // the value is not needed
//   VD_TRY_ASSIGN(auto nodes, read_nodes(db));       // nodes is the value
//   VD_TRY_ASSIGN(outcome.json, render(census));     // assigns an existing one
//
// The enclosing function must return a std::expected whose error type can
// be made from the failed call's. Each expands to statements, not to an
// expression: VD_TRY_ASSIGN declares a hidden variable in the enclosing
// scope, so it does not go where only one statement may (an unbraced if).
//
// Thread rules: none (macros only).
#pragma once

#include <expected>
#include <utility>

#define VD_TRY(...)                                                                    \
  do {                                                                                 \
    if (auto&& vd_try_result_ = (__VA_ARGS__); !vd_try_result_) {                      \
      return std::unexpected(std::move(vd_try_result_).error());                       \
    }                                                                                  \
  } while (false)

#define VD_TRY_ASSIGN(target, ...) VD_TRY_ASSIGN_NAMED_(VD_TRY_CONCAT_(vd_try_, __COUNTER__), target, __VA_ARGS__)

#define VD_TRY_CONCAT_INNER_(a, b) a##b
#define VD_TRY_CONCAT_(a, b) VD_TRY_CONCAT_INNER_(a, b)
#define VD_TRY_ASSIGN_NAMED_(result, target, ...)                          \
  auto result = (__VA_ARGS__);                                             \
  if (!result) return std::unexpected(std::move(result).error());          \
  target = std::move(*result)
