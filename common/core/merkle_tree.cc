/*
 * Builds a binary tree over numbered blocks and fills it with hashes from the leaves up.
 * GenerateTreeFromSparseSequence drives both phases: AddDataBlock creates the path to each block,
 * whose finished digest goes into the leaf, and PopulateHash then combines children into parents.
 * Only paths to given blocks exist, so an inner node may have one child. The mutex guards each
 * insertion and the hashing pass separately.
 */
#include "common/core/merkle_tree.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/core/strings.h"

namespace ozn {

MerkleTreeNode::MerkleTreeNode(uint8_t hash_len)
    : hash(std::make_unique<std::vector<uint8_t>>(hash_len, 0)) {}

void MerkleTreeNode::SetLeafNodeId(uint32_t id) {
  leaf_node_id = id;
  is_leaf = true;
}

// The length test keeps memcpy away from the null pointer an empty vector may give. The node must
// still own its hash, which PopulateHash releases for an only child.
void MerkleTreeNode::SetHash(const uint8_t* bytes, uint8_t len) {
  if (len != 0) std::memcpy(hash->data(), bytes, len);
}

MerkleTree::MerkleTree(const MerkleTreeConfig& config) : config_(config) {
  OZN_CORE_LOG(OZN_DEBUG).put("MerkleTree config params: num leaves %u, height %u, hash len %u",
                        config_.num_leaves, config_.height, unsigned(config_.hash_len));
}

MerkleTree::~MerkleTree() = default;

// Halves the range 1..num_leaves once per level, creating missing nodes on the way. With 4 leaves
// the height is 3, so block 3 takes two steps: mid 2 sends it right into 3..4, then mid 3 sends it
// left to 3. Adding an id again follows the same path and returns the same leaf.
MerkleTreeNode* MerkleTree::AddDataBlock(uint32_t id) {
  if (id > config_.num_leaves) {
    OZN_CORE_LOG(OZN_WARNING).put("Block id %u is out of range. Not adding this block.", id);
    return nullptr;
  }
  std::lock_guard<boost::mutex> lock(mutex_);
  OZN_CORE_LOG(OZN_DEBUG).put("Adding data block %u", id);
  if (!root_) {
    OZN_CORE_LOG(OZN_DEBUG).put("Creating root node");
    root_ = std::make_shared<MerkleTreeNode>(config_.hash_len);
  }
  MerkleTreeNode* node = root_.get();
  uint32_t start = 1;
  uint32_t end = config_.num_leaves;
  for (uint32_t level = 1; level < config_.height; ++level) {
    // Same value as (start + end) / 2, without wrapping above 2^31 blocks.
    uint32_t mid = start + (end - start) / 2;
    OZN_CORE_LOG(OZN_DEBUG).put("start %u, end %u, mid %u, level %u", start, end, mid, level);
    if (id > mid) {
      if (!node->right) {
        OZN_CORE_LOG(OZN_DEBUG).put("Creating right child");
        node->right = std::make_unique<MerkleTreeNode>(config_.hash_len);
      }
      node = node->right.get();
      start = mid + 1;
    } else {
      if (!node->left) {
        OZN_CORE_LOG(OZN_DEBUG).put("Creating left child");
        node->left = std::make_unique<MerkleTreeNode>(config_.hash_len);
      }
      node = node->left.get();
      end = mid;
    }
  }
  node->SetLeafNodeId(id);
  return node;
}

std::vector<uint8_t> MerkleTree::PopulateHash(MerkleTreeNode* node) {
  if (node->is_leaf) {
    OZN_CORE_LOG(OZN_DEBUG).put("Entering node with id %u", node->leaf_node_id.value_or(0));
  } else {
    OZN_CORE_LOG(OZN_DEBUG).put("Entering non-leaf node");
  }
  const uint8_t len = config_.hash_len;
  // Two children: the parent is the BLAKE2b digest of the left hash followed by the right, so
  // swapping them would change the result. If the library reports an error, the node keeps the
  // hash it had, which is all zeros after construction.
  if (node->left && node->right) {
    std::vector<uint8_t> l = PopulateHash(node->left.get());
    std::vector<uint8_t> r = PopulateHash(node->right.get());
    blake2b_state state{};
    std::vector<uint8_t> out(len, 0);
    if (blake2b_init(&state, len) == 0) {
      if (!l.empty()) blake2b_update(&state, l.data(), l.size());
      if (!r.empty()) blake2b_update(&state, r.data(), r.size());
      if (blake2b_final(&state, out.data(), len) == 0) node->SetHash(out.data(), len);
    }
  } else if (node->left || node->right) {
    // One child: its hash moves up unchanged instead of being hashed again, and the child's copy
    // is released.
    MerkleTreeNode* child;
    if (node->left) {
      OZN_CORE_LOG(OZN_DEBUG).put("No right child");
      OZN_CORE_LOG(OZN_DEBUG).put("Going left");
      child = node->left.get();
    } else {
      OZN_CORE_LOG(OZN_DEBUG).put("No left child");
      OZN_CORE_LOG(OZN_DEBUG).put("Going right");
      child = node->right.get();
    }
    node->single_child = true;
    std::vector<uint8_t> h = PopulateHash(child);
    if (!h.empty()) node->SetHash(h.data(), uint8_t(std::min<size_t>(h.size(), len)));
    child->hash.reset();
  } else {
    if (LogEnabled(OZN_DEBUG, core::library_log_level)) {
      std::string text = node->hash ? hex_string(node->hash->data(), node->hash->size()) : "";
      OZN_CORE_LOG(OZN_DEBUG).put("Leaf node: returning hash %s", text.c_str());
    }
    // The empty result tells the caller that there is nothing to copy upward.
    if (!node->hash || node->hash->empty()) {
      OZN_CORE_LOG(OZN_WARNING).put("Node hash not found for leaf node!");
      return {};
    }
    return *node->hash;
  }
  OZN_CORE_LOG(OZN_DEBUG).put("Exiting");
  return node->hash ? *node->hash : std::vector<uint8_t>();
}

std::shared_ptr<MerkleTreeNode> MerkleTree::GenerateTreeFromSparseSequence(
    const BlockStates& blocks) {
  OZN_CORE_LOG(OZN_DEBUG).put("Adding %d data blocks", int(blocks.size()));
  const uint8_t len = config_.hash_len;
  for (const auto& [id, state] : blocks) {
    MerkleTreeNode* leaf = AddDataBlock(id);
    // AddDataBlock runs before this test, so a block with a null state still has a leaf, whose
    // hash stays zero.
    if (leaf == nullptr || !state) continue;
    std::vector<uint8_t> out(len, 0);
    // Finishes the caller's own state through the shared pointer, so it cannot take more data
    // afterwards.
    if (blake2b_final(state.get(), out.data(), len) == 0) leaf->SetHash(out.data(), len);
  }
  OZN_CORE_LOG(OZN_INFO).put("All blocks added. Populating hashes.");
  {
    // Taken only after the loop, because AddDataBlock locks the same non-recursive mutex.
    // PopulateHash relies on this lock.
    std::lock_guard<boost::mutex> lock(mutex_);
    if (root_) PopulateHash(root_.get());
  }
  OZN_CORE_LOG(OZN_INFO).put("Populating hashes done.");
  return root_;
}

}  // namespace ozn
