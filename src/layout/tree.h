// The split tree of a tab: leaves hold one pane id each, splits lay their
// children out side by side (a row) or stacked (a column) and share the room by
// weight. The tree computes integer cell geometry on any rectangle and offers
// the edits the workspace performs (split, insert on an edge, move, swap,
// remove, flatten, merge, grid, tile, resize by weight) and the geometric
// queries (pane at a point, neighbour in a direction, separator bars).
//
// Edits change the tree in place and never replace the root node, so a
// caller's pointer to the root keeps naming the tree; Combine, Grid and Tile
// build new roots. A refused edit returns false and changes nothing. A tree is
// owned by one thread; only the node-id counter is shared (atomically).
//
//   auto root = layout::NewLeaf("p1");
//   root->Split("p1", "p2", layout::Dir::kRow);
//   root->Compute({0, 0, 1000, 1000});
//   std::string left = root->Neighbor("p2", layout::Direction::kLeft);  // "p1"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoor::layout {

// How a split lays out its children. Any value other than kColumn lays them out
// as a row.
enum class Dir : int {
  kRow = 0,     // side by side, left to right, with a one-cell bar between them
  kColumn = 1,  // stacked, top to bottom, touching
};

// Where a pane goes relative to another. Values above 1 are column edges; any
// value other than kLeft and kTop puts the pane after the other.
enum class Edge : int { kLeft = 0, kRight = 1, kTop = 2, kBottom = 3 };

// A direction for neighbour search.
enum class Direction : int { kLeft = 0, kRight = 1, kUp = 2, kDown = 3 };

// A rectangle of cells.
struct Rect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;

  bool Contains(int64_t x, int64_t y) const { return X <= x && x < X + W && Y <= y && y < Y + H; }
  // Twice the centre, so that centres compare without rounding.
  int64_t centerX2() const { return 2 * X + W; }
  int64_t centerY2() const { return 2 * Y + H; }
  bool operator==(const Rect&) const = default;
};

// Weights above this read as this; it keeps sums of weights finite.
inline constexpr double kMaxWeight = 1e12;

// One node of a split tree: a leaf holding a pane, or a split with children.
struct Node {
  std::string ID;    // "n" and a process-wide number; never empty for nodes made here
  std::string Pane;  // the pane of a leaf; empty for a split
  ::quillmoor::layout::Dir Dir = ::quillmoor::layout::Dir::kRow;
  std::vector<std::unique_ptr<Node>> Children;
  double Weight = 1;  // share in the parent; read through EffectiveWeight

  // The weight every computation uses: Weight when it is in (0, 1e12], 1e12 when
  // larger, 1 when zero, negative or not a number. The stored value is kept.
  double EffectiveWeight() const;

  bool IsLeaf() const { return Children.empty(); }
  // The rectangle the last Compute gave this node.
  ::quillmoor::layout::Rect Rect() const { return rect_; }

  // The node with that id, depth first, parent before children; null for an
  // empty id or when absent.
  Node* FindNode(std::string_view id);
  const Node* FindNode(std::string_view id) const;
  // The first pane-holding leaf, in tree order, holding pane; null when absent.
  Node* Find(std::string_view pane);
  const Node* Find(std::string_view pane) const;
  // The pane-holding leaves, or their pane ids, in tree order. A leaf with an
  // empty Pane is no pane.
  std::vector<Node*> Leaves();
  std::vector<const Node*> Leaves() const;
  std::vector<std::string> Panes() const;
  int Count() const;

  // Sets each child's Weight to the value at its index. Refused unless there is
  // one finite value above 0 per child.
  bool SetChildWeights(const std::vector<double>& weights);

  // Lays the tree out in r, storing a rectangle in every node.
  void Compute(::quillmoor::layout::Rect r);
  // The one-cell bars between side-by-side children, this node's first, then
  // each child's in order.
  std::vector<::quillmoor::layout::Rect> Separators() const;

  // Puts pane in a new leaf after target: inside target's parent when that runs
  // in dir, else by turning target's leaf into a split of dir.
  bool Split(std::string_view target, std::string_view pane, ::quillmoor::layout::Dir dir);
  // Like Split, with the direction and the side taken from edge.
  bool InsertBeside(std::string_view target, std::string_view pane, Edge edge);
  // Moves pane to the edge of target.
  bool MovePane(std::string_view pane, std::string_view target, Edge edge);
  // Exchanges the panes of two leaves; the shape stays.
  bool SwapPanes(std::string_view a, std::string_view b);
  // Removes pane's leaf; the last pane of a tree cannot be removed.
  bool Remove(std::string_view pane);
  // Replaces every split's same-direction child splits by their children.
  void Flatten();
  // Grows pane's side of the nearest dir split by delta times the mean weight of
  // that split's children, taken from the neighbouring child.
  bool Resize(std::string_view pane, ::quillmoor::layout::Dir dir, double delta);

  // The pane beside pane in direction d, by the rectangles of the last Compute;
  // empty when there is none.
  std::string Neighbor(std::string_view pane, Direction d) const;
  // The pane whose rectangle holds the point, or empty.
  std::string PaneAt(int64_t x, int64_t y) const;

 private:
  ::quillmoor::layout::Rect rect_;
};

// A new leaf for pane, weight 1, with a fresh id.
std::unique_ptr<Node> NewLeaf(std::string pane);
// A new split without children, weight 1, with a fresh id.
std::unique_ptr<Node> NewSplit(Dir dir);

// Joins two trees in direction dir. A tree without panes (or null) gives the
// other unchanged. A side that is a split of dir contributes its children, so
// each side keeps its inner proportions.
std::unique_ptr<Node> Combine(std::unique_ptr<Node> a, std::unique_ptr<Node> b, Dir dir);
// An even grid of the panes (duplicates and empty ids dropped): rows of about
// equal length, earlier rows taking the extra panes.
std::unique_ptr<Node> Grid(const std::vector<std::string>& panes);
// A grid of tree's panes in which each pane keeps roughly its place in r.
// tree's rectangles are recomputed on r; it is otherwise unchanged.
std::unique_ptr<Node> Tile(Node* tree, Rect r);

}  // namespace quillmoor::layout
