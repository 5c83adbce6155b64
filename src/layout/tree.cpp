/*
 * Edits, measures and queries a tree of weighted splits whose leaves hold pane ids. Edits look
 * leaves up by pane id and find parents by searching down from the root, since nodes keep no
 * upward pointer; they change children and weights but leave the rectangles alone. Compute turns
 * weights into integer rectangles, and Separators, Neighbor and PaneAt read those stored
 * rectangles, so it has to run again after an edit that changes the shape or the weights. Pane
 * lookups and listings share one leaf walk and therefore one order. Combine, Grid and Tile build
 * on the same node constructors and weight rules.
 */
#include "layout/tree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

namespace quillmoor::layout {
namespace {

// Shared by all trees of the process, so ids stay distinct when nodes move from one tree to
// another.
std::atomic<uint64_t> nodeCounter{0};

// fetch_add returns the value before the addition, so the first id is "n1" and "n0" is not handed
// out.
std::string nextID() { return "n" + std::to_string(nodeCounter.fetch_add(1) + 1); }

bool isColumn(Dir d) { return d == Dir::kColumn; }

// Depends on the numbering of Edge: left and right are 0 and 1, and anything above is a column
// edge. Renumbering the enum would change the direction here.
Dir edgeDir(Edge e) { return static_cast<int>(e) > 1 ? Dir::kColumn : Dir::kRow; }

bool edgeBefore(Edge e) { return e == Edge::kLeft || e == Edge::kTop; }

double weightOf(const Node& n) { return n.EffectiveWeight(); }

double sumWeights(const std::vector<std::unique_ptr<Node>>& nodes) {
  double s = 0;
  for (const auto& c : nodes) s += weightOf(*c);
  return s;
}

// Walks the pane-holding leaves in tree order; false when fn stopped the walk.
template <class N, class F>
bool eachLeaf(N* n, F&& fn) {
  if (n == nullptr) return true;
  if (n->IsLeaf()) {
    // A leaf without a pane is passed over and the walk goes on.
    if (n->Pane.empty()) return true;
    return fn(n);
  }
  for (auto& c : n->Children) {
    // A stop is handed up through each level, so no later sibling is visited on the way out.
    if (!eachLeaf(static_cast<N*>(c.get()), fn)) return false;
  }
  return true;
}

// The parent of target under root and target's index there, by identity.
std::pair<Node*, int> parentOf(Node* root, const Node* target) {
  // The root has no parent, so asking for the root itself gives the same {nullptr, -1} as asking
  // for a node that is not in the tree. Callers use the null parent to recognise the root.
  if (root == nullptr) return {nullptr, -1};
  for (size_t i = 0; i < root->Children.size(); ++i) {
    Node* c = root->Children[i].get();
    if (c == target) return {root, static_cast<int>(i)};
    auto found = parentOf(c, target);
    if (found.first != nullptr) return found;
  }
  return {nullptr, -1};
}

template <class N>
N* findNode(N* n, std::string_view id) {
  if (n == nullptr || id.empty()) return nullptr;
  if (n->ID == id) return n;
  for (auto& c : n->Children) {
    if (N* f = findNode(static_cast<N*>(c.get()), id)) return f;
  }
  return nullptr;
}

// Goes through the leaf walk, so a Pane stored on a split is not matched, and of duplicate panes
// the first in tree order is returned.
template <class N>
N* findPane(N* n, std::string_view pane) {
  if (pane.empty()) return nullptr;
  N* found = nullptr;
  eachLeaf(n, [&](N* leaf) {
    if (leaf->Pane != pane) return true;
    found = leaf;
    return false;
  });
  return found;
}

// Takes the surplus cells of a layout whose one-cell minimum made the sizes add
// up to more than the room from the children above one cell, in proportion to
// how far above one cell they are.
void overrun(std::vector<int64_t>& sizes, int64_t room) {
  int64_t sum = 0;
  for (int64_t s : sizes) sum += s;
  const int64_t excess = sum - room;
  const int64_t spare = sum - static_cast<int64_t>(sizes.size());
  // A positive spare also keeps the division below from dividing by zero. Since Compute passes a
  // room of at least one cell per child, excess is not larger than spare and no child drops below
  // one cell.
  if (excess <= 0 || spare <= 0) return;
  int64_t running = 0, prevCut = 0;
  for (int64_t& s : sizes) {
    running += s - 1;
    // Cuts are taken from a running total, so rounding does not build up and the last total
    // removes exactly the excess. Sizes {7, 1, 1} in a room of 8 have excess 1 and spare 6: the
    // first child gives up 1 * 6 / 6 = 1 and the result is {6, 1, 1}.
    const int64_t cut = excess * running / spare;
    s -= cut - prevCut;
    prevCut = cut;
  }
}

// Moves the children of a same-direction split up into its parent, each taking
// its share of the split's weight.
std::vector<std::unique_ptr<Node>> spliceChildren(Node& split) {
  // Both sums are read before the children are moved out and their weights rewritten.
  const double s = sumWeights(split.Children);
  const double w = weightOf(split);
  std::vector<std::unique_ptr<Node>> out = std::move(split.Children);
  split.Children.clear();
  // The new weights add up to the weight of the split, so the siblings around it keep their sizes.
  // Two children of weight 1 in a split of weight 4 become 2 and 2.
  for (auto& c : out) c->Weight = weightOf(*c) * w / s;
  return out;
}

// What a tree brings to a combined split of direction dir.
void shareOf(std::unique_ptr<Node> tree, Dir dir, std::vector<std::unique_ptr<Node>>& out) {
  if (tree->IsLeaf() || tree->Dir != dir) {
    // The old weight was measured against other siblings and means nothing in the new split, so
    // the whole tree counts as one share.
    tree->Weight = 1;
    out.push_back(std::move(tree));
    return;
  }
  const double n = static_cast<double>(tree->Children.size());
  const double s = sumWeights(tree->Children);
  for (auto& c : tree->Children) {
    // Rescales the children to a mean of 1, so a side with n children weighs n in total. Weights 1
    // and 3 become 1 * 2 / 4 = 0.5 and 3 * 2 / 4 = 1.5.
    c->Weight = weightOf(*c) * n / s;
    out.push_back(std::move(c));
  }
}

// A single pane becomes a plain leaf, because a split with one child would be a needless level.
// The range from, from + count has to lie inside panes.
std::unique_ptr<Node> gridRow(const std::vector<std::string>& panes, size_t from, size_t count) {
  if (count == 1) return NewLeaf(panes[from]);
  auto row = NewSplit(Dir::kRow);
  for (size_t i = 0; i < count; ++i) row->Children.push_back(NewLeaf(panes[from + i]));
  return row;
}

// One possible neighbour: primary is the number of cells between the facing edges, shared is the
// overlap along those edges (zero or less when there is none), and secondary is twice the distance
// between the centres.
struct cand {
  std::string pane;
  int64_t primary = 0;
  int64_t shared = 0;
  int64_t secondary = 0;
};

// Ranks by having any overlap at all, then by the smaller gap, the larger overlap and the nearer
// centre. It is false for equals, so the candidate found first stays.
bool better(const cand& c, const cand& best) {
  const bool cOver = c.shared > 0, bOver = best.shared > 0;
  if (cOver != bOver) return cOver;
  if (c.primary != best.primary) return c.primary < best.primary;
  if (c.shared != best.shared) return c.shared > best.shared;
  return c.secondary < best.secondary;
}

}  // namespace

double Node::EffectiveWeight() const {
  if (Weight > 0 && Weight <= kMaxWeight) return Weight;
  if (Weight > kMaxWeight) return kMaxWeight;
  // A weight that is not a number fails both comparisons above and ends here with zero and the
  // negatives.
  return 1;
}

std::unique_ptr<Node> NewLeaf(std::string pane) {
  auto n = std::make_unique<Node>();
  n->ID = nextID();
  n->Pane = std::move(pane);
  n->Weight = 1;
  return n;
}

std::unique_ptr<Node> NewSplit(Dir dir) {
  auto n = std::make_unique<Node>();
  n->ID = nextID();
  n->Dir = dir;
  n->Weight = 1;
  return n;
}

Node* Node::FindNode(std::string_view id) { return findNode(this, id); }
const Node* Node::FindNode(std::string_view id) const { return findNode(this, id); }
Node* Node::Find(std::string_view pane) { return findPane(this, pane); }
const Node* Node::Find(std::string_view pane) const { return findPane(this, pane); }

std::vector<Node*> Node::Leaves() {
  std::vector<Node*> out;
  eachLeaf(this, [&](Node* n) {
    out.push_back(n);
    return true;
  });
  return out;
}

std::vector<const Node*> Node::Leaves() const {
  std::vector<const Node*> out;
  eachLeaf(this, [&](const Node* n) {
    out.push_back(n);
    return true;
  });
  return out;
}

std::vector<std::string> Node::Panes() const {
  std::vector<std::string> out;
  eachLeaf(this, [&](const Node* n) {
    out.push_back(n->Pane);
    return true;
  });
  return out;
}

int Node::Count() const {
  int n = 0;
  eachLeaf(this, [&](const Node*) {
    ++n;
    return true;
  });
  return n;
}

// All values are checked before the first is stored, so a bad list leaves the old weights whole.
// The test !(w > 0) also refuses a value that is not a number.
bool Node::SetChildWeights(const std::vector<double>& weights) {
  if (Children.empty() || weights.size() != Children.size()) return false;
  for (double w : weights) {
    if (!(w > 0) || std::isinf(w)) return false;
  }
  for (size_t i = 0; i < weights.size(); ++i) Children[i]->Weight = weights[i];
  return true;
}

void Node::Compute(::quillmoor::layout::Rect r) {
  rect_ = r;
  if (Children.empty()) return;
  const int64_t n = static_cast<int64_t>(Children.size());
  double total = 0, wmin = 0;
  for (int64_t i = 0; i < n; ++i) {
    const double w = weightOf(*Children[i]);
    total += w;
    wmin = i == 0 ? w : std::min(wmin, w);
  }
  const bool column = isColumn(Dir);
  const int64_t extent = column ? r.H : r.W;
  const int64_t origin = column ? r.Y : r.X;
  // A row leaves one cell between neighbours for the bar; the children of a column touch.
  const int64_t gap = column ? 0 : 1;

  int64_t room = extent - gap * (n - 1);
  // Each child needs at least one cell, even when the rectangle has fewer. The sizes may then
  // exceed the extent, and the placement loop deals with that.
  if (room < n) room = n;

  std::vector<int64_t> sizes(n);
  double running = 0;
  int64_t taken = 0;
  for (int64_t i = 0; i < n; ++i) {
    running += weightOf(*Children[i]);
    // Each size is the truncated running boundary minus what is already taken, so rounding errors
    // do not add up, and the last child gets the rest. Three equal children on 100 cells have a
    // room of 98 and boundaries at 32 and 65, which gives 32, 33 and 33.
    int64_t s = i < n - 1
                    ? static_cast<int64_t>(static_cast<double>(room) * running / total) - taken
                    : room - taken;
    // The raised cell counts as taken, so later children pay for it where they can. When they
    // cannot, the sum ends above room.
    if (s <= 0) s = 1;
    sizes[i] = s;
    taken += s;
  }
  // If the smallest exact share is at least one cell, no size was raised and the sizes already add
  // up to room.
  if (wmin * static_cast<double>(room) / total < 1) overrun(sizes, room);

  int64_t p = origin;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t size = std::min(sizes[i], extent);
    // A child that would run past the end is pulled back inside, so children may overlap when
    // there is too little room. Five children on 5 cells land at 0, 2, 4, 4 and 4.
    if (p + size > origin + extent) p = origin + extent - size;
    if (p < origin) p = origin;
    ::quillmoor::layout::Rect cr = column ? ::quillmoor::layout::Rect{r.X, p, r.W, size}
                                          : ::quillmoor::layout::Rect{p, r.Y, size, r.H};
    Children[i]->Compute(cr);
    p += size + gap;
  }
}

std::vector<::quillmoor::layout::Rect> Node::Separators() const {
  std::vector<::quillmoor::layout::Rect> out;
  std::function<void(const Node&)> walk = [&](const Node& n) {
    if (n.Children.empty()) return;
    if (!isColumn(n.Dir)) {
      for (size_t i = 0; i + 1 < n.Children.size(); ++i) {
        const auto cr = n.Children[i]->rect_;
        // The bar is the cell Compute left free to the right of a child, so it is right only for
        // the current layout. The last child has none.
        out.push_back({cr.X + cr.W, cr.Y, 1, cr.H});
      }
    }
    for (const auto& c : n.Children) walk(*c);
  };
  walk(*this);
  return out;
}

bool Node::Split(std::string_view target, std::string_view pane, ::quillmoor::layout::Dir dir) {
  // Pane ids have to stay unique in the tree, because lookups stop at the first match.
  if (pane.empty() || Find(pane) != nullptr) return false;
  Node* leaf = Find(target);
  if (leaf == nullptr) return false;
  auto [parent, idx] = parentOf(this, leaf);
  if (parent != nullptr && parent->Dir == dir) {
    auto fresh = NewLeaf(std::string(pane));
    // The new leaf gets the weight of the target, not half of it, so all siblings shrink a little:
    // row[a,b:2] split at b becomes row[a,b:2,new:2].
    fresh->Weight = weightOf(*leaf);
    parent->Children.insert(parent->Children.begin() + idx + 1, std::move(fresh));
    return true;
  }
  // The leaf node itself turns into the split and the old pane moves to a fresh leaf. This keeps
  // the id, the weight and the place in the parent, and it works for the root, which has no parent
  // to be replaced in.
  std::string old = std::move(leaf->Pane);
  leaf->Pane.clear();
  leaf->Dir = dir;
  leaf->Children.push_back(NewLeaf(std::move(old)));
  leaf->Children.push_back(NewLeaf(std::string(pane)));
  return true;
}

bool Node::InsertBeside(std::string_view target, std::string_view pane, Edge edge) {
  if (pane.empty() || Find(pane) != nullptr) return false;
  Node* leaf = Find(target);
  if (leaf == nullptr) return false;
  const ::quillmoor::layout::Dir dir = edgeDir(edge);
  const bool before = edgeBefore(edge);
  auto [parent, idx] = parentOf(this, leaf);
  if (parent != nullptr && parent->Dir == dir) {
    auto fresh = NewLeaf(std::string(pane));
    fresh->Weight = weightOf(*leaf);
    // Inserting at idx pushes the target along and puts the pane before it; idx + 1 puts it after.
    parent->Children.insert(parent->Children.begin() + idx + (before ? 0 : 1), std::move(fresh));
    return true;
  }
  std::string old = std::move(leaf->Pane);
  leaf->Pane.clear();
  leaf->Dir = dir;
  if (before) {
    leaf->Children.push_back(NewLeaf(std::string(pane)));
    leaf->Children.push_back(NewLeaf(std::move(old)));
  } else {
    leaf->Children.push_back(NewLeaf(std::move(old)));
    leaf->Children.push_back(NewLeaf(std::string(pane)));
  }
  return true;
}

bool Node::MovePane(std::string_view pane, std::string_view target, Edge edge) {
  if (pane.empty() || pane == target) return false;
  Node* moving = Find(pane);
  Node* dest = Find(target);
  // Both panes are checked before anything moves, so a refusal leaves the tree as it was.
  if (moving == nullptr || dest == nullptr) return false;
  auto [mp, mi] = parentOf(this, moving);
  auto [dp, di] = parentOf(this, dest);
  // reorder: a move within one split of the edge's direction keeps the node.
  if (mp != nullptr && mp == dp && mp->Dir == edgeDir(edge)) {
    auto& kids = mp->Children;
    std::unique_ptr<Node> node = std::move(kids[mi]);
    kids.erase(kids.begin() + mi);
    // The erase may have shifted dest, so its place is searched again by identity. It is found,
    // since both nodes share this split and dest is not the one taken out.
    auto at =
        std::find_if(kids.begin(), kids.end(), [&](const auto& c) { return c.get() == dest; });
    if (!edgeBefore(edge)) ++at;
    kids.insert(at, std::move(node));
    return true;
  }
  // Removing the pane can collapse its parent and free the node dest points to, so from here on
  // the target is looked up by id again. The pane comes back in a new leaf, without its old id or
  // weight.
  if (!Remove(pane)) return false;
  return InsertBeside(target, pane, edge);
}

bool Node::SwapPanes(std::string_view a, std::string_view b) {
  Node* la = Find(a);
  Node* lb = Find(b);
  if (la == nullptr || lb == nullptr || la == lb) return false;
  // Ids, weights and rectangles stay with the nodes, so the layout remains valid without another
  // Compute.
  std::swap(la->Pane, lb->Pane);
  return true;
}

bool Node::Remove(std::string_view pane) {
  Node* leaf = Find(pane);
  // A root that is itself the leaf stays, so the tree keeps its last pane.
  if (leaf == nullptr || leaf == this) return false;
  auto [parent, idx] = parentOf(this, leaf);
  if (parent == nullptr) return false;
  parent->Children.erase(parent->Children.begin() + idx);
  // The remaining siblings keep their weights and share the freed room in proportion.
  if (parent->Children.size() != 1) return true;

  // The parent absorbs its only child, keeping its own id and weight.
  std::unique_ptr<Node> only = std::move(parent->Children.front());
  parent->Children.clear();
  // Serves both kinds of child: a leaf hands over its pane and no children, a split hands over its
  // direction and children.
  parent->Pane = std::move(only->Pane);
  parent->Dir = only->Dir;
  parent->Children = std::move(only->Children);
  if (parent->IsLeaf()) return true;

  // The direction may have changed with the absorbed child and now equal that of the split above.
  // Two nested splits of one direction are merged here, since the other edits treat the direct
  // parent as the place for new siblings.
  auto [grand, gi] = parentOf(this, parent);
  if (grand == nullptr || grand->Dir != parent->Dir) return true;
  // Holds the node while its slot is erased. The slot index stays the insertion point, so the
  // order of the panes is kept.
  std::unique_ptr<Node> gone = std::move(grand->Children[gi]);
  auto kids = spliceChildren(*gone);
  grand->Children.erase(grand->Children.begin() + gi);
  grand->Children.insert(grand->Children.begin() + gi, std::make_move_iterator(kids.begin()),
                         std::make_move_iterator(kids.end()));
  return true;
}

void Node::Flatten() {
  if (Children.empty()) return;
  // Working from the bottom up means a same-direction child has no same-direction splits left
  // inside it, so splicing one level is enough.
  for (auto& c : Children) c->Flatten();
  std::vector<std::unique_ptr<Node>> next;
  next.reserve(Children.size());
  for (auto& c : Children) {
    // The leaf test comes first because the Dir of a leaf has no meaning for the layout.
    if (c->IsLeaf() || c->Dir != Dir) {
      next.push_back(std::move(c));
      continue;
    }
    for (auto& g : spliceChildren(*c)) next.push_back(std::move(g));
  }
  Children = std::move(next);
}

bool Node::Resize(std::string_view pane, ::quillmoor::layout::Dir dir, double delta) {
  Node* cur = Find(pane);
  if (cur == nullptr) return false;
  Node* split = nullptr;
  int idx = -1;
  // Climbs until a split of the wanted direction with a second child is found. cur is then the
  // whole branch that holds the pane, so that branch is resized and not just the leaf.
  while (true) {
    auto [p, i] = parentOf(this, cur);
    if (p == nullptr) return false;
    if (p->Dir == dir && p->Children.size() >= 2) {
      split = p;
      idx = i;
      break;
    }
    cur = p;
  }
  auto& kids = split->Children;
  const size_t grow = static_cast<size_t>(idx);
  // Takes from the next child, or from the previous one when the branch is last. The split has at
  // least two children, so one of them exists.
  const size_t other = grow + 1 < kids.size() ? grow + 1 : grow - 1;
  const double mean = sumWeights(kids) / static_cast<double>(kids.size());
  // Scaling by the mean makes a step independent of how large the weights are. With weights 1, 1,
  // 1 and a delta of 0.1 the pair becomes 1.1 and 0.9; the sum is unchanged, so the other children
  // keep their share.
  const double x = delta * mean;
  const double a = weightOf(*kids[grow]) + x;
  const double b = weightOf(*kids[other]) - x;
  // Written as "not at least" so that a delta that is not a number is refused
  // too: such a weight could not be saved.
  if (!(a >= mean / 10) || !(b >= mean / 10)) return false;
  kids[grow]->Weight = a;
  kids[other]->Weight = b;
  return true;
}

std::string Node::Neighbor(std::string_view pane, Direction d) const {
  const Node* self = Find(pane);
  if (self == nullptr) return "";
  const auto r = self->rect_;
  // An empty rectangle means the pane has not been laid out, so there is nothing to measure from.
  if (r.W <= 0 || r.H <= 0) return "";
  bool have = false;
  cand best;
  eachLeaf(this, [&](const Node* o) {
    if (o == self) return true;
    const auto q = o->rect_;
    if (q.W <= 0 || q.H <= 0) return true;
    cand c{o->Pane};
    // Overlap in cells along each axis; zero or a negative number means the two only touch or lie
    // apart on that axis.
    const int64_t vOverlap = std::min(r.Y + r.H, q.Y + q.H) - std::max(r.Y, q.Y);
    const int64_t hOverlap = std::min(r.X + r.W, q.X + q.W) - std::max(r.X, q.X);
    // A pane qualifies only if it lies wholly beyond the edge of the starting pane. In a row the
    // nearest one has a gap of 1 because of the bar.
    switch (d) {
      case Direction::kLeft:
        if (q.X + q.W > r.X) return true;
        c.primary = r.X - (q.X + q.W);
        c.shared = vOverlap;
        c.secondary = std::abs(q.centerY2() - r.centerY2());
        break;
      case Direction::kRight:
        if (q.X < r.X + r.W) return true;
        c.primary = q.X - (r.X + r.W);
        c.shared = vOverlap;
        c.secondary = std::abs(q.centerY2() - r.centerY2());
        break;
      case Direction::kUp:
        if (q.Y + q.H > r.Y) return true;
        c.primary = r.Y - (q.Y + q.H);
        c.shared = hOverlap;
        c.secondary = std::abs(q.centerX2() - r.centerX2());
        break;
      case Direction::kDown:
        if (q.Y < r.Y + r.H) return true;
        c.primary = q.Y - (r.Y + r.H);
        c.shared = hOverlap;
        c.secondary = std::abs(q.centerX2() - r.centerX2());
        break;
      default:
        break;
    }
    // Ties keep the earlier pane in tree order.
    if (!have || better(c, best)) {
      best = std::move(c);
      have = true;
    }
    return true;
  });
  return have ? best.pane : "";
}

// Bars belong to no leaf, so a point on one gives the empty string. Where leaves overlap for lack
// of room, the first in tree order answers.
std::string Node::PaneAt(int64_t x, int64_t y) const {
  std::string out;
  eachLeaf(this, [&](const Node* n) {
    if (!n->rect_.Contains(x, y)) return true;
    out = n->Pane;
    return false;
  });
  return out;
}

std::unique_ptr<Node> Combine(std::unique_ptr<Node> a, std::unique_ptr<Node> b, Dir dir) {
  // A side without panes is dropped and the other root is handed back as it is, weight included.
  // If both are empty, the result is b, which may be null.
  if (a == nullptr || a->Count() == 0) return b;
  if (b == nullptr || b->Count() == 0) return a;
  auto split = NewSplit(dir);
  shareOf(std::move(a), dir, split->Children);
  shareOf(std::move(b), dir, split->Children);
  return split;
}

std::unique_ptr<Node> Grid(const std::vector<std::string>& panes) {
  std::vector<std::string> ids;
  // The views point into panes, which outlives the set, while ids is still growing.
  std::set<std::string_view> seen;
  for (const auto& p : panes) {
    if (p.empty() || !seen.insert(p).second) continue;
    ids.push_back(p);
  }
  const size_t n = ids.size();
  if (n == 0) return NewSplit(Dir::kRow);
  if (n == 1) return NewLeaf(ids[0]);
  // Ends as the whole part of the square root of n: 3 panes give one row, 7 give two and 10 give
  // three.
  size_t rows = 1;
  while ((rows + 1) * (rows + 1) <= n) ++rows;
  if (rows == 1) return gridRow(ids, 0, n);
  auto col = NewSplit(Dir::kColumn);
  size_t next = 0;
  for (size_t k = 0; k < rows; ++k) {
    const size_t left = n - next, rowsLeft = rows - k;
    // Rounds up over the rows still to fill, so the extra panes go to the earlier rows. Ten panes
    // in three rows give 12 / 3 = 4, then 7 / 2 = 3, then 3.
    const size_t take = (left + rowsLeft - 1) / rowsLeft;
    auto row = gridRow(ids, next, take);
    // Row height follows the number of panes, so the wider panes of a short row are also lower and
    // all panes get about the same area.
    row->Weight = static_cast<double>(take);
    col->Children.push_back(std::move(row));
    next += take;
  }
  return col;
}

std::unique_ptr<Node> Tile(Node* tree, Rect r) {
  auto g = Grid(tree == nullptr ? std::vector<std::string>{} : tree->Panes());
  if (tree == nullptr) return g;
  // Both trees are laid out on the same rectangle, so the centre of a pane in the old tree can be
  // looked up among the cells of the grid.
  tree->Compute(r);
  g->Compute(r);
  const std::vector<Node*> cells = g->Leaves();
  std::vector<std::string> claim(cells.size());
  std::vector<bool> taken(cells.size(), false);
  bool fits = true;
  eachLeaf(tree, [&](Node* leaf) {
    const auto lr = leaf->Rect();
    const int64_t cx = lr.X + lr.W / 2, cy = lr.Y + lr.H / 2;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (!cells[i]->Rect().Contains(cx, cy)) continue;
      // A cell already claimed, or a centre that falls on a bar, ends the attempt for the whole
      // tree.
      if (taken[i]) break;
      taken[i] = true;
      claim[i] = leaf->Pane;
      return true;
    }
    fits = false;
    return false;
  });
  // Without a clear claim for each pane the grid stays in tree order; claims are not applied in
  // part.
  if (!fits) return g;
  for (size_t i = 0; i < cells.size(); ++i) cells[i]->Pane = claim[i];
  return g;
}

}  // namespace quillmoor::layout
