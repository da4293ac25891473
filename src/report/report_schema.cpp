#include "report/report_schema.h"

namespace report {
namespace {

constexpr std::string_view kReportSchema = R"schema({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://vantrel-dorrik.invalid/schemas/dorrik-report-schema-v1.json",
  "title": "Vantrel Dorrik Report v1",
  "description": "Contract between the dorrik engine pipeline and the HTML report renderer. Every field must be emitted by engine/store truth. The renderer consumes only this schema.",
  "type": "object",
  "required": [
    "_meta",
    "scan",
    "findings",
    "duplicates",
    "candidate_duplicates",
    "projects",
    "sacred_paths",
    "sacred_summary",
    "decision_sources",
    "truth_flags",
    "audio_metadata"
  ],
  "additionalProperties": false,
  "properties": {
    "_meta": {
      "type": "object",
      "required": [
        "schema",
        "report_contract_version",
        "renderer_template_version",
        "generated_at"
      ],
      "additionalProperties": false,
      "properties": {
        "schema": {
          "type": "string"
        },
        "report_contract_version": {
          "type": "string"
        },
        "renderer_template_version": {
          "type": "string"
        },
        "generated_at": {
          "type": "string",
          "format": "date-time"
        }
      }
    },
    "scan": {
      "type": "object",
      "required": [
        "target_root",
        "scan_mode",
        "stage_profile",
        "is_partial",
        "started_at",
        "completed_at",
        "duration_ms",
        "file_count",
        "dir_count",
        "total_size_bytes",
        "total_allocated_bytes",
        "sparse_bytes",
        "sparse_file_count",
        "error_count"
      ],
      "additionalProperties": false,
      "properties": {
        "target_root": {
          "type": "string"
        },
        "scan_mode": {
          "type": "string",
          "enum": [
            "quick_inventory",
            "metadata_only",
            "full"
          ]
        },
        "stage_profile": {
          "type": "string",
          "enum": [
            "full",
            "scan",
            "report",
            "project"
          ]
        },
        "is_partial": {
          "type": "boolean"
        },
        "started_at": {
          "type": "string",
          "format": "date-time"
        },
        "completed_at": {
          "type": "string",
          "format": "date-time"
        },
        "duration_ms": {
          "type": "integer",
          "minimum": 0
        },
        "file_count": {
          "type": "integer",
          "minimum": 0
        },
        "dir_count": {
          "type": "integer",
          "minimum": 0
        },
        "total_size_bytes": {
          "type": "integer",
          "minimum": 0
        },
        "total_allocated_bytes": {
          "type": "integer",
          "minimum": 0
        },
        "sparse_bytes": {
          "type": "integer",
          "minimum": 0
        },
        "sparse_file_count": {
          "type": "integer",
          "minimum": 0
        },
        "error_count": {
          "type": "integer",
          "minimum": 0
        },
        "dirs_not_entered": {
          "type": "integer",
          "minimum": 0
        }
      }
    },
    "findings": {
      "type": "array",
      "items": {
        "type": "object",
        "required": [
          "rank",
          "kind",
          "confidence_band",
          "headline",
          "detail",
          "tag"
        ],
        "additionalProperties": false,
        "properties": {
          "rank": {
            "type": "integer",
            "minimum": 1
          },
          "kind": {
            "type": "string",
            "enum": [
              "exact_duplicate",
              "hash_matched_candidate",
              "perceptual_duplicate",
              "migration_artifact",
              "backup_artifact",
              "temporal_cluster",
              "sacred",
              "project"
            ]
          },
          "confidence_band": {
            "type": "string",
            "enum": [
              "confirmed",
              "high_confidence",
              "review_required",
              "needs_confirmation",
              "protected"
            ]
          },
          "headline": {
            "type": "string",
            "maxLength": 120
          },
          "detail": {
            "type": "string",
            "maxLength": 300
          },
          "tag": {
            "type": "string",
            "enum": [
              "recoverable",
              "review",
              "protected",
              "classified"
            ]
          },
          "value_bytes": {
            "type": [
              "integer",
              "null"
            ],
            "minimum": 0
          }
        }
      }
    },
    "duplicates": {
      "type": "object",
      "required": [
        "exact_confirmed",
        "hash_matched_candidates",
        "perceptual",
        "top_clusters"
      ],
      "additionalProperties": false,
      "properties": {
        "exact_confirmed": {
          "type": "object",
          "required": [
            "groups",
            "files",
            "recoverable_bytes"
          ],
          "additionalProperties": false,
          "properties": {
            "groups": {
              "type": "integer",
              "minimum": 0
            },
            "files": {
              "type": "integer",
              "minimum": 0
            },
            "recoverable_bytes": {
              "type": "integer",
              "minimum": 0
            }
          }
        },
        "hash_matched_candidates": {
          "type": "object",
          "required": [
            "groups",
            "files",
            "potential_bytes",
            "note"
          ],
          "additionalProperties": false,
          "properties": {
            "groups": {
              "type": "integer",
              "minimum": 0
            },
            "files": {
              "type": "integer",
              "minimum": 0
            },
            "potential_bytes": {
              "type": "integer",
              "minimum": 0
            },
            "note": {
              "type": "string"
            }
          }
        },
        "perceptual": {
          "type": "object",
          "required": [
            "groups",
            "files",
            "potential_bytes",
            "note"
          ],
          "additionalProperties": false,
          "properties": {
            "groups": {
              "type": "integer",
              "minimum": 0
            },
            "files": {
              "type": "integer",
              "minimum": 0
            },
            "potential_bytes": {
              "type": "integer",
              "minimum": 0
            },
            "note": {
              "type": "string"
            }
          }
        },
        "top_clusters": {
          "type": "array",
          "maxItems": 10,
          "items": {
            "type": "object",
            "required": [
              "type",
              "canonical_path",
              "duplicate_paths",
              "file_count",
              "size_bytes",
              "confidence_band"
            ],
            "additionalProperties": false,
            "properties": {
              "type": {
                "type": "string",
                "enum": [
                  "exact_confirmed",
                  "hash_matched_candidate",
                  "perceptual",
                  "temporal"
                ]
              },
              "canonical_path": {
                "type": "string"
              },
              "duplicate_paths": {
                "type": "array",
                "items": {
                  "type": "string"
                }
              },
              "canonical_file_path": {
                "type": "string"
              },
              "duplicate_file_paths": {
                "type": "array",
                "items": {
                  "type": "string"
                }
              },
              "file_count": {
                "type": "integer",
                "minimum": 1
              },
              "size_bytes": {
                "type": "integer",
                "minimum": 0
              },
              "recoverable_bytes": {
                "type": "integer",
                "minimum": 0
              },
              "contains_sacred": {
                "type": "boolean"
              },
              "review_checklist": {
                "type": "array",
                "minItems": 1,
                "items": {
                  "type": "string"
                }
              },
              "confidence_band": {
                "type": "string",
                "enum": [
                  "confirmed",
                  "high_confidence",
                  "review_required",
                  "needs_confirmation"
                ]
              },
              "note": {
                "type": "string"
              }
            }
          }
        }
      }
    },
    "candidate_duplicates": {
      "type": "object",
      "required": [
        "basis",
        "groups",
        "files",
        "potential_bytes",
        "note"
      ],
      "additionalProperties": false,
      "properties": {
        "basis": {
          "type": "string"
        },
        "groups": {
          "type": "integer",
          "minimum": 0
        },
        "files": {
          "type": "integer",
          "minimum": 0
        },
        "potential_bytes": {
          "type": "integer",
          "minimum": 0
        },
        "note": {
          "type": "string"
        }
      }
    },
    "projects": {
      "type": "array",
      "items": {
        "type": "object",
        "required": [
          "name",
          "type",
          "path",
          "signals",
          "confidence",
          "file_count",
          "size_bytes"
        ],
        "additionalProperties": false,
        "properties": {
          "name": {
            "type": "string"
          },
          "type": {
            "type": "string",
            "enum": [
              "rust",
              "node",
              "python",
              "git_generic",
              "unknown"
            ]
          },
          "path": {
            "type": "string"
          },
          "signals": {
            "type": "array",
            "items": {
              "type": "string"
            }
          },
          "confidence": {
            "type": "number",
            "minimum": 0,
            "maximum": 1
          },
          "file_count": {
            "type": "integer",
            "minimum": 0
          },
          "size_bytes": {
            "type": "integer",
            "minimum": 0
          }
        }
      }
    },
    "sacred_paths": {
      "type": "array",
      "items": {
        "type": "object",
        "required": [
          "path",
          "reason"
        ],
        "additionalProperties": false,
        "properties": {
          "path": {
            "type": "string"
          },
          "reason": {
            "type": "string",
            "enum": [
              "direct_pattern_match",
              "inherited_from_ancestor",
              "classification_implied",
              "mixed_cluster_escalation",
              "user_override"
            ]
          },
          "source_pattern": {
            "type": "string"
          },
          "inherited_from": {
            "type": "string"
          }
        }
      }
    },
    "sacred_summary": {
      "type": "object",
      "required": [
        "total",
        "by_reason"
      ],
      "additionalProperties": false,
      "properties": {
        "total": {
          "type": "integer",
          "minimum": 0
        },
        "by_reason": {
          "type": "object",
          "required": [
            "direct_pattern_match",
            "inherited_from_ancestor",
            "classification_implied",
            "mixed_cluster_escalation"
          ],
          "additionalProperties": false,
          "properties": {
            "direct_pattern_match": {
              "type": "integer",
              "minimum": 0
            },
            "inherited_from_ancestor": {
              "type": "integer",
              "minimum": 0
            },
            "classification_implied": {
              "type": "integer",
              "minimum": 0
            },
            "mixed_cluster_escalation": {
              "type": "integer",
              "minimum": 0
            }
          }
        }
      }
    },
    "decision_sources": {
      "type": "object",
      "required": [
        "deterministic_rule_count",
        "deterministic_rule_pct",
        "deterministic_graph_count",
        "deterministic_graph_pct",
        "model_count",
        "model_pct",
        "unresolved_count",
        "unresolved_pct"
      ],
      "additionalProperties": false,
      "properties": {
        "deterministic_rule_count": {
          "type": "integer",
          "minimum": 0
        },
        "deterministic_rule_pct": {
          "type": "integer",
          "minimum": 0,
          "maximum": 100
        },
        "deterministic_graph_count": {
          "type": "integer",
          "minimum": 0
        },
        "deterministic_graph_pct": {
          "type": "integer",
          "minimum": 0,
          "maximum": 100
        },
        "model_count": {
          "type": "integer",
          "minimum": 0
        },
        "model_pct": {
          "type": "integer",
          "minimum": 0,
          "maximum": 100
        },
        "unresolved_count": {
          "type": "integer",
          "minimum": 0
        },
        "unresolved_pct": {
          "type": "integer",
          "minimum": 0,
          "maximum": 100
        }
      }
    },
    "truth_flags": {
      "type": "object",
      "required": [
        "used_model",
        "files_modified",
        "contains_sampled_hash_groups",
        "sampled_hash_group_count",
        "contains_review_only_findings",
        "perceptual_review_groups",
        "delete_plans_generated"
      ],
      "additionalProperties": false,
      "properties": {
        "used_model": {
          "type": "boolean"
        },
        "files_modified": {
          "type": "integer",
          "minimum": 0
        },
        "contains_sampled_hash_groups": {
          "type": "boolean"
        },
        "sampled_hash_group_count": {
          "type": "integer",
          "minimum": 0
        },
        "contains_review_only_findings": {
          "type": "boolean"
        },
        "perceptual_review_groups": {
          "type": "integer",
          "minimum": 0
        },
        "delete_plans_generated": {
          "type": "integer",
          "minimum": 0
        }
      }
    },
    "audio_metadata": {
      "description": "Roll-up of per-track audio metadata from the DJ application's analysis files and from ID3 tags, plus BPM-bucket clusters.",
      "type": "object",
      "required": [
        "source_breakdown",
        "clusters",
        "bpm_clusters",
        "tracks",
        "unresolved",
        "unresolved_count"
      ],
      "additionalProperties": false,
      "properties": {
        "source_breakdown": {
          "type": "object",
          "required": [
            "rekordbox",
            "id3",
            "filename",
            "none"
          ],
          "additionalProperties": false,
          "properties": {
            "rekordbox": {
              "type": "integer",
              "minimum": 0
            },
            "id3": {
              "type": "integer",
              "minimum": 0
            },
            "filename": {
              "type": "integer",
              "minimum": 0
            },
            "none": {
              "type": "integer",
              "minimum": 0
            }
          }
        },
        "clusters": {
          "type": "array",
          "items": {
            "type": "object",
            "required": [
              "cluster_type",
              "label",
              "track_count",
              "bpm_min",
              "bpm_max",
              "total_hot_cues",
              "contains_sacred"
            ],
            "additionalProperties": false,
            "properties": {
              "cluster_type": {
                "type": "string",
                "enum": [
                  "audio/by_bpm",
                  "audio/by_key",
                  "audio/by_genre"
                ]
              },
              "label": {
                "type": "string"
              },
              "track_count": {
                "type": "integer",
                "minimum": 0
              },
              "bpm_min": {
                "type": [
                  "number",
                  "null"
                ],
                "minimum": 0
              },
              "bpm_max": {
                "type": [
                  "number",
                  "null"
                ],
                "minimum": 0
              },
              "total_hot_cues": {
                "type": "integer",
                "minimum": 0
              },
              "contains_sacred": {
                "type": "boolean"
              }
            }
          }
        },
        "bpm_clusters": {
          "type": "array",
          "items": {
            "type": "object",
            "required": [
              "bucket_lo",
              "bucket_hi",
              "track_count",
              "bpm_min",
              "bpm_max",
              "total_hot_cues",
              "contains_sacred"
            ],
            "additionalProperties": false,
            "properties": {
              "bucket_lo": {
                "type": "integer",
                "minimum": 0
              },
              "bucket_hi": {
                "type": "integer",
                "minimum": 0
              },
              "track_count": {
                "type": "integer",
                "minimum": 0
              },
              "bpm_min": {
                "type": "number",
                "minimum": 0
              },
              "bpm_max": {
                "type": "number",
                "minimum": 0
              },
              "total_hot_cues": {
                "type": "integer",
                "minimum": 0
              },
              "contains_sacred": {
                "type": "boolean"
              }
            }
          }
        },
        "tracks": {
          "type": "array",
          "items": {
            "type": "object",
            "required": [
              "path",
              "source",
              "bpm",
              "initial_key",
              "beat_grid_present",
              "hot_cue_count",
              "duration_ms",
              "truth_conflict"
            ],
            "additionalProperties": false,
            "properties": {
              "path": {
                "type": "string"
              },
              "source": {
                "type": "string",
                "enum": [
                  "rekordbox",
                  "id3",
                  "filename",
                  "none"
                ]
              },
              "bpm": {
                "type": [
                  "number",
                  "null"
                ],
                "minimum": 0
              },
              "initial_key": {
                "type": [
                  "string",
                  "null"
                ]
              },
              "beat_grid_present": {
                "type": [
                  "boolean",
                  "null"
                ]
              },
              "hot_cue_count": {
                "type": [
                  "integer",
                  "null"
                ],
                "minimum": 0
              },
              "duration_ms": {
                "type": [
                  "integer",
                  "null"
                ],
                "minimum": 0
              },
              "truth_conflict": {
                "type": "array",
                "items": {
                  "type": "string",
                  "enum": [
                    "bpm",
                    "duration_ms"
                  ]
                }
              }
            }
          }
        },
        "unresolved": {
          "type": "array",
          "maxItems": 100,
          "items": {
            "type": "string"
          }
        },
        "unresolved_count": {
          "type": "integer",
          "minimum": 0
        }
      }
    }
  }
})schema";

}  // namespace

std::string_view builtin_report_schema() { return kReportSchema; }

}  // namespace report
