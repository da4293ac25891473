// LRUCache is a template defined in its header.
#include "vorn/tree_store/page_store/lru_cache.h"
