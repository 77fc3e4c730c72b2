// Sparse binary tree of BLAKE2b hashes over numbered (1-based) data blocks.
#pragma once

#include <blake2.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/mutex.hpp>

#include "common/core/library_log_level.h"

namespace ozn {

struct MerkleTreeConfig {
  MerkleTreeConfig(uint32_t num_leaves, uint8_t hash_len)
      : num_leaves(num_leaves), hash_len(hash_len), height(HeightFor(num_leaves)) {
    OZN_CORE_LOG(OZN_DEBUG)
        .put("MerkleTreeConfig constructor with %u leaf blocks and %u hash len", num_leaves,
             unsigned(hash_len));
    OZN_CORE_LOG(OZN_DEBUG).put("Height %u", height);
  }

  // floor(log2(n)) + 1 in double precision; a tree without blocks still has
  // its root level (the logarithm of 0 has no integer value).
  static uint32_t HeightFor(uint32_t n) {
    if (n == 0) return 1;
    return uint32_t(std::log(double(n)) / std::log(2.0)) + 1;
  }

  uint32_t num_leaves;
  uint8_t hash_len;
  uint32_t height;  // node levels including the root
};

struct MerkleTreeNode {
  explicit MerkleTreeNode(uint8_t hash_len);

  void SetLeafNodeId(uint32_t id);
  // `len` must not exceed the size of `hash`.
  void SetHash(const uint8_t* bytes, uint8_t len);

  boost::optional<uint32_t> leaf_node_id;
  bool is_leaf = false;
  // Released when the hash moved up to a single-child parent.
  std::unique_ptr<std::vector<uint8_t>> hash;
  std::unique_ptr<MerkleTreeNode> left;
  std::unique_ptr<MerkleTreeNode> right;
  bool single_child = false;
};

class MerkleTree {
 public:
  using BlockStates = std::unordered_map<uint32_t, std::shared_ptr<blake2b_state>>;

  // `config` must outlive the tree.
  explicit MerkleTree(const MerkleTreeConfig& config);
  ~MerkleTree();

  MerkleTree(const MerkleTree&) = delete;
  MerkleTree& operator=(const MerkleTree&) = delete;

  // The leaf for block `id`, owned by the tree; nullptr when out of range.
  MerkleTreeNode* AddDataBlock(uint32_t id);
  // Fills in the hashes below `node`; not locked, see
  // GenerateTreeFromSparseSequence.
  std::vector<uint8_t> PopulateHash(MerkleTreeNode* node);
  // Finishes every state of `blocks` into its leaf and hashes the tree; the
  // root is empty when `blocks` is.
  std::shared_ptr<MerkleTreeNode> GenerateTreeFromSparseSequence(const BlockStates& blocks);

 private:
  std::shared_ptr<MerkleTreeNode> root_;
  const MerkleTreeConfig& config_;
  boost::mutex mutex_;
};

}  // namespace ozn
