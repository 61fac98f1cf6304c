// One HID link collection and its child collections (a tree owned from its root).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class HidLinkCollectionNode {
public:
  HidLinkCollectionNode() = default;
  ~HidLinkCollectionNode();
  HidLinkCollectionNode(const HidLinkCollectionNode &) = delete;
  HidLinkCollectionNode &operator=(const HidLinkCollectionNode &) = delete;

  uint32_t usage() const { return usage_; }
  void setUsage(uint32_t v) { usage_ = v; }
  uint32_t usagePage() const { return usagePage_; }
  void setUsagePage(uint32_t v) { usagePage_ = v; }
  uint32_t collectionType() const { return collectionType_; }
  void setCollectionType(uint32_t v) { collectionType_ = v; }
  bool isAlias() const { return isAlias_; }
  void setIsAlias(bool v) { isAlias_ = v; }

  // Takes ownership of `child`.
  void addChild(HidLinkCollectionNode *child);
  std::size_t childCount() const { return children_.size(); }
  HidLinkCollectionNode *child(std::size_t index) const { return children_.at(index); }
  const std::vector<HidLinkCollectionNode *> &children() const { return children_; }
  // Deletes the current children and takes ownership of the given ones.
  void setChildren(const std::vector<HidLinkCollectionNode *> &nodes);

private:
  uint32_t usage_ = 0;
  uint32_t usagePage_ = 0;
  std::vector<HidLinkCollectionNode *> children_;
  uint32_t collectionType_ = 0;
  bool isAlias_ = false;
};
