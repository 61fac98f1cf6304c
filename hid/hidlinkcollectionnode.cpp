/*
 * Frees a tree recursively from its root, so a node needs a single parent and must come from new.
 */
#include "hidlinkcollectionnode.h"

#include <algorithm>

HidLinkCollectionNode::~HidLinkCollectionNode() {
  for (auto *c : children_)
    delete c;
}

void HidLinkCollectionNode::addChild(HidLinkCollectionNode *child) { children_.push_back(child); }

// With children A and B, passing B and C deletes only A.
void HidLinkCollectionNode::setChildren(const std::vector<HidLinkCollectionNode *> &nodes) {
  std::vector<HidLinkCollectionNode *> next = nodes;
  // A node handed back in the new list stays alive.
  for (auto *c : children_)
    if (std::find(next.begin(), next.end(), c) == next.end())
      delete c;
  children_ = std::move(next);
}
