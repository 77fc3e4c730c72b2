// The Merkle tree's shape, hash movement and root hashes, the latter checked
// against a model of the tree over python3 hashlib's BLAKE2b.
#include "common/core/merkle_tree.h"

#include <random>
#include <set>
#include <sstream>
#include <string>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "common/core/strings.h"
#include "common/testing/log_capture.h"
#include "common/testing/subprocess.h"

namespace ozn {
namespace {

using testing::CountOf;
using testing::LogCapture;
using testing::OutputOrFail;

std::string BlockData(uint32_t id) { return "block-" + std::to_string(id); }

// Each state is fed its block but not finalised, so producing the digest is left to the tree under
// test. `hash_len` has to equal the length in the tree's config: BLAKE2b mixes the digest length
// into its start state, so a 16-byte digest is not a prefix of a 32-byte one.
MerkleTree::BlockStates States(const std::vector<uint32_t>& ids, uint8_t hash_len) {
  MerkleTree::BlockStates states;
  for (uint32_t id : ids) {
    auto s = std::make_shared<blake2b_state>();
    blake2b_init(s.get(), hash_len);
    std::string d = BlockData(id);
    blake2b_update(s.get(), reinterpret_cast<const uint8_t*>(d.data()), d.size());
    states[id] = s;
  }
  return states;
}

// One-shot and unkeyed. The raw bytes come back as a string so that two digests can be joined with
// `+` to form the input of a parent's hash.
std::string Blake(const std::string& bytes, uint8_t len) {
  std::vector<uint8_t> out(len);
  blake2b(out.data(), bytes.data(), nullptr, len, bytes.size(), 0);
  return std::string(out.begin(), out.end());
}

// A node without a hash gives an empty string, so comparing it with an expected digest fails the
// check instead of dereferencing nothing.
std::string HashOf(const MerkleTreeNode* n) {
  return n->hash ? std::string(n->hash->begin(), n->hash->end()) : std::string();
}

// Root hash of the tree over `ids` as an independent model computes it: the
// same walk in unbounded integers, leaves hashed by hashlib.
std::string ModelRoot(uint32_t num_leaves, uint8_t hash_len, const std::vector<uint32_t>& ids) {
  // The script repeats the halving: with 10 leaves the height is 4, so block 4 takes three steps,
  // 1..10 to 1..5 (left), 4..5 (right) and 4..4 (left). A node with one child passes that child's
  // hash up unchanged; only a node with two hashes their concatenation. The assert rejects ids
  // that would share a leaf, so callers must pass ids that end in different final ranges.
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys,math,hashlib\n"
         "n=int(sys.argv[1]); hl=int(sys.argv[2]); ids=[int(a) for a in sys.argv[3:]]\n"
         "height=int(math.log(n)/math.log(2))+1\n"
         "root={}\n"
         "for i in ids:\n"
         "  node=root; s=1; e=n\n"
         "  for lvl in range(1,height):\n"
         "    m=(s+e)//2\n"
         "    if i>m: node=node.setdefault(\"R\",{}); s=m+1\n"
         "    else: node=node.setdefault(\"L\",{}); e=m\n"
         "  assert \"leaf\" not in node\n"
         "  node[\"leaf\"]=hashlib.blake2b((\"block-%d\"%i).encode(),digest_size=hl).digest()\n"
         "def h(node):\n"
         "  if \"leaf\" in node: return node[\"leaf\"]\n"
         "  if \"L\" in node and \"R\" in node:\n"
         "    return hashlib.blake2b(h(node[\"L\"])+h(node[\"R\"]),digest_size=hl).digest()\n"
         "  return h(node.get(\"L\") or node.get(\"R\"))\n"
         "print(h(root).hex())"};
  argv.push_back(std::to_string(num_leaves));
  argv.push_back(std::to_string(unsigned(hash_len)));
  for (uint32_t id : ids) argv.push_back(std::to_string(id));
  std::string out = OutputOrFail(argv);
  // Drops the newline that `print` adds, leaving the bare hex digits to compare with `hex_string`.
  return out.substr(0, out.find('\n'));
}

TEST(MerkleTreeTest, HeightFromNumberOfBlocks) {
  // The height is the logarithm to base 2, rounded down, plus one: 1023 gives 9 + 1 = 10, while
  // 1024 and 1025 both give 10 + 1 = 11.
  struct Case {
    uint32_t leaves, height;
  } cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 3}, {1023, 10}, {1024, 11}, {1025, 11},
               {0x80000000u, 32}, {0xffffffffu, 32}};
  for (const auto& c : cases) EXPECT_EQ(MerkleTreeConfig(c.leaves, 16).height, c.height) << c.leaves;
  // Powers of two are where the height steps up, so a logarithm that came out slightly too small
  // would lose a level here.
  for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(MerkleTreeConfig(1u << k, 16).height, k + 1) << k;
}

TEST(MerkleTreeTest, EmptyMapGivesNoRoot) {
  MerkleTreeConfig config(1024, 16);
  MerkleTree tree(config);
  EXPECT_EQ(tree.GenerateTreeFromSparseSequence({}), nullptr);
}

TEST(MerkleTreeTest, OutOfRangeBlockIsSkippedWithOneWarning) {
  MerkleTreeConfig config(1024, 16);
  MerkleTree tree(config);
  LogCapture log(OZN_DEBUG);
  EXPECT_EQ(tree.AddDataBlock(1025), nullptr);
  auto root = tree.GenerateTreeFromSparseSequence(States({1025}, 16));
  std::string out = log.Stop();
  EXPECT_EQ(root, nullptr);
  // One warning comes from the direct `AddDataBlock` call and one from the generation, hence two
  // in the captured log. Block ids start at 1, so 1025 is the first id past the end.
  EXPECT_EQ(CountOf(out, "Block id 1025 is out of range. Not adding this block."), 2u) << out;
}

// The chain from the root to block `id` in a tree of `config`.
std::vector<const MerkleTreeNode*> PathTo(const MerkleTreeNode* root, uint32_t id,
                                          const MerkleTreeConfig& config) {
  // `root` must not be null. If the chain breaks off, the last element is null and the path may be
  // shorter than `config.height`, so callers check both the size and the last element before using
  // the leaf.
  std::vector<const MerkleTreeNode*> path{root};
  uint32_t start = 1, end = config.num_leaves;
  for (uint32_t level = 1; level < config.height; ++level) {
    // Written this way because `start + end` can exceed 32 bits: for 0xffffffff leaves the first
    // sum would wrap to 0, while this gives 0x80000000.
    uint32_t mid = start + (end - start) / 2;
    const MerkleTreeNode* n = path.back();
    if (id > mid) {
      path.push_back(n->right.get());
      start = mid + 1;
    } else {
      path.push_back(n->left.get());
      end = mid;
    }
    // The next round would dereference the missing child.
    if (path.back() == nullptr) break;
  }
  return path;
}

TEST(MerkleTreeTest, SingleBlockHashMovesUpToTheRoot) {
  MerkleTreeConfig config(1024, 16);
  // The two ends go left or right at every level; 700 turns both ways, first right into 513..1024
  // and then left into 513..768.
  for (uint32_t id : {1u, 1024u, 700u}) {
    SCOPED_TRACE(id);
    MerkleTree tree(config);
    auto root = tree.GenerateTreeFromSparseSequence(States({id}, 16));
    ASSERT_NE(root, nullptr);
    auto path = PathTo(root.get(), id, config);
    ASSERT_EQ(path.size(), 11u);  // depth 10
    const MerkleTreeNode* leaf = path.back();
    ASSERT_NE(leaf, nullptr);
    EXPECT_TRUE(leaf->is_leaf);
    EXPECT_EQ(leaf->leaf_node_id, id);
    // The hash is moved to the parent, not copied, so after generation only the root of a single
    // chain still holds one.
    EXPECT_FALSE(leaf->hash);
    for (size_t d = 0; d + 1 < path.size(); ++d) {
      EXPECT_TRUE(path[d]->single_child) << d;
      EXPECT_FALSE(path[d]->is_leaf) << d;
      EXPECT_TRUE((path[d]->left == nullptr) != (path[d]->right == nullptr)) << d;
      if (d > 0) {
        EXPECT_FALSE(path[d]->hash) << d;
      }
    }
    // Ten levels of single children add no hashing: the root's value is the plain digest of the
    // block.
    EXPECT_EQ(HashOf(root.get()), Blake(BlockData(id), 16));
  }
}

TEST(MerkleTreeTest, SiblingLeavesMeetBelowAChainOfSingleChildren) {
  MerkleTreeConfig config(1024, 16);
  MerkleTree tree(config);
  auto root = tree.GenerateTreeFromSparseSequence(States({1, 2}, 16));
  ASSERT_NE(root, nullptr);
  auto p1 = PathTo(root.get(), 1, config);
  auto p2 = PathTo(root.get(), 2, config);
  ASSERT_EQ(p1.size(), 11u);
  ASSERT_EQ(p2.size(), 11u);
  // Nine halvings take 1..1024 down to 1..2, so the node at depth 9 is the first that has both
  // blocks as children.
  const MerkleTreeNode* parent = p1[9];
  EXPECT_EQ(parent, p2[9]);
  EXPECT_FALSE(parent->single_child);
  std::string h1 = Blake(BlockData(1), 16), h2 = Blake(BlockData(2), 16);
  // Children of a node with two children keep their hashes, because the parent's value is a new
  // digest and not one of theirs.
  EXPECT_EQ(HashOf(p1[10]), h1);
  EXPECT_EQ(HashOf(p2[10]), h2);
  std::string joined = Blake(h1 + h2, 16);
  for (size_t d = 1; d <= 9; ++d) {
    // Only depth 9 has two children; the nodes above it, the root included, are links that pass
    // the joined hash up.
    EXPECT_EQ(p1[d]->single_child, d < 9) << d;
    EXPECT_FALSE(p1[d]->hash) << d;  // the value moved up to the root
  }
  EXPECT_TRUE(root->single_child);
  EXPECT_EQ(HashOf(root.get()), joined);
}

TEST(MerkleTreeTest, OneBlockTreeIsItsOwnLeaf) {
  // With one leaf the height is 1, so no halving takes place and the root itself is the leaf that
  // keeps the hash.
  MerkleTreeConfig config(1, 32);
  MerkleTree tree(config);
  auto root = tree.GenerateTreeFromSparseSequence(States({1}, 32));
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(root->is_leaf);
  EXPECT_EQ(root->leaf_node_id, 1u);
  EXPECT_FALSE(root->left || root->right);
  EXPECT_EQ(HashOf(root.get()), Blake(BlockData(1), 32));
}

TEST(MerkleTreeTest, BlocksInOneFinalRangeShareTheirLeaf) {
  MerkleTreeConfig config(3, 16);  // height 2: leaves {1,2} and {3}
  MerkleTree tree(config);
  auto root = tree.GenerateTreeFromSparseSequence(States({1, 2, 3}, 16));
  ASSERT_NE(root, nullptr);
  ASSERT_TRUE(root->left && root->right);
  const MerkleTreeNode* shared = root->left.get();
  ASSERT_TRUE(shared->leaf_node_id);
  // Either block may end up in the shared leaf, so the test reads the survivor from the tree and
  // builds the expected hashes from it.
  uint32_t winner = *shared->leaf_node_id;
  EXPECT_TRUE(winner == 1 || winner == 2);
  EXPECT_EQ(HashOf(shared), Blake(BlockData(winner), 16));
  EXPECT_EQ(HashOf(root.get()), Blake(Blake(BlockData(winner), 16) + Blake(BlockData(3), 16), 16));
}

TEST(MerkleTreeTest, RootMatchesModel) {
  std::mt19937 rng(1234);
  // The fixed seed repeats the same ids on each run, and the set drops duplicates, so the loop
  // goes on until 200 different ids in 1..1024 are held.
  std::set<uint32_t> random_ids;
  while (random_ids.size() < 200) random_ids.insert(1 + rng() % 1024);
  // Each list avoids two ids in one final range, which the model would refuse. With 10 leaves, 1
  // and 2 share a leaf, as do 6 and 7, so 2 and 7 are left out.
  struct Case {
    uint32_t leaves;
    uint8_t hash_len;
    std::vector<uint32_t> ids;
  } cases[] = {
      {1024, 16, {1, 1024}},
      {1024, 16, {5, 6, 7, 300, 301, 512, 513, 1000}},
      {1024, 16, std::vector<uint32_t>(random_ids.begin(), random_ids.end())},
      {10, 32, {1, 3, 4, 5, 6, 8, 9, 10}},
      {1024, 64, {2, 999}},
      // Ranges past 2^31 blocks: the midpoint must not wrap.
      {0xffffffffu, 16, {1, 0x80000000u, 0xfffffff0u, 0xffffffffu}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.leaves) + " leaves, " + std::to_string(c.ids.size()) + " blocks");
    MerkleTreeConfig config(c.leaves, c.hash_len);
    MerkleTree tree(config);
    auto root = tree.GenerateTreeFromSparseSequence(States(c.ids, c.hash_len));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(hex_string(root->hash->data(), root->hash->size()),
              ModelRoot(c.leaves, c.hash_len, c.ids));
    // Single-child links do not change a hash, so the root alone would not show a chain of the
    // wrong length; the walk checks the depth and the leaf of each block as well.
    for (uint32_t id : c.ids) {
      auto path = PathTo(root.get(), id, config);
      ASSERT_EQ(path.size(), config.height);
      ASSERT_NE(path.back(), nullptr);
      EXPECT_EQ(path.back()->leaf_node_id, id);
    }
  }
}

TEST(MerkleTreeTest, RootOutlivesTheTree) {
  MerkleTreeConfig config(1024, 16);
  // Declared outside the inner scope so that the nodes are read after the tree object has been
  // destroyed; the root's shared ownership has to keep its children alive.
  std::shared_ptr<MerkleTreeNode> root;
  {
    MerkleTree tree(config);
    root = tree.GenerateTreeFromSparseSequence(States({3, 4}, 16));
  }
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(HashOf(root.get()), Blake(Blake(BlockData(3), 16) + Blake(BlockData(4), 16), 16));
}

}  // namespace
}  // namespace ozn
