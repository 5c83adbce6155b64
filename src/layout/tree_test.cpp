/*
 * Pins down the split tree by building small trees, editing or laying them out, and comparing a
 * compact text form or exact rectangles. The small builders make trees with chosen weights, Shape
 * renders them, and ExpectValid and ExpectTiles check structure and coverage for whole trees. The
 * single cases fix exact numbers and refusals; the last test runs long random edit sequences
 * through the same checks. Geometry checks need a Compute first, which ExpectTiles does itself and
 * the other tests call directly.
 */
#include "layout/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quillmoor::layout {
namespace {

using NodePtr = std::unique_ptr<Node>;

// Sets the weight directly, so a test can also store values that SetChildWeights would refuse.
NodePtr L(std::string pane, double w = 1) {
  auto n = NewLeaf(std::move(pane));
  n->Weight = w;
  return n;
}

NodePtr S(Dir d, std::vector<NodePtr> kids, double w = 1) {
  auto n = NewSplit(d);
  n->Weight = w;
  n->Children = std::move(kids);
  return n;
}

// Unique pointers cannot be copied out of an initializer list, so the fold moves the arguments in
// one at a time, in order.
template <class... K>
std::vector<NodePtr> kids(K&&... k) {
  std::vector<NodePtr> v;
  (v.push_back(std::forward<K>(k)), ...);
  return v;
}

// Takes the node over and hands it back, so a weight can be set inside a nested tree expression.
NodePtr W(NodePtr n, double w) {
  n->Weight = w;
  return n;
}

template <class... K>
NodePtr Row(K&&... k) {
  return S(Dir::kRow, kids(std::forward<K>(k)...));
}
template <class... K>
NodePtr Col(K&&... k) {
  return S(Dir::kColumn, kids(std::forward<K>(k)...));
}

// The tree's shape: "row[a,col[b,c]]", weights other than 1 after a colon; an
// empty split is "row[]".
std::string Shape(const Node& n) {
  std::string s;
  // A leaf without a pane falls to the other branch and prints as an empty split.
  if (n.IsLeaf() && !n.Pane.empty()) {
    s = n.Pane;
  } else {
    s = n.Dir == Dir::kColumn ? "col[" : "row[";
    for (size_t i = 0; i < n.Children.size(); ++i) {
      if (i > 0) s += ",";
      s += Shape(*n.Children[i]);
    }
    s += "]";
  }
  // Compares the stored weight, not the effective one, so values the layout would clean still
  // show. The %g format prints six significant digits, so 3e12 reads "3e+12" and tiny differences
  // vanish.
  if (n.Weight != 1) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ":%g", n.Weight);
    s += buf;
  }
  return s;
}

// A tree the edits may leave behind: distinct non-empty node ids, every pane
// once, no split with a single child, no leaf without a pane.
void ExpectValid(const Node& root) {
  // Both sets cover the whole tree, so a repeat is noticed even between distant branches.
  std::set<std::string> ids, panes;
  std::function<void(const Node&)> walk = [&](const Node& n) {
    EXPECT_FALSE(n.ID.empty());
    EXPECT_TRUE(ids.insert(n.ID).second) << "duplicate id " << n.ID;
    if (n.IsLeaf()) {
      EXPECT_FALSE(n.Pane.empty()) << Shape(root);
      EXPECT_TRUE(panes.insert(n.Pane).second) << "duplicate pane " << n.Pane;
      return;
    }
    EXPECT_TRUE(n.Pane.empty());
    EXPECT_GE(n.Children.size(), 2u) << Shape(root);
    for (const auto& c : n.Children) walk(*c);
  };
  walk(root);
}

// On a roomy rectangle, the panes and the bars between them cover it exactly
// once.
void ExpectTiles(Node& root, Rect r) {
  // Lays the tree out anew, so the rectangles from an earlier Compute are gone afterwards.
  root.Compute(r);
  std::vector<Rect> parts;
  for (const Node* l : root.Leaves()) parts.push_back(l->Rect());
  for (const Rect& b : root.Separators()) parts.push_back(b);
  // Parts inside r that do not overlap and whose areas add up to the area of r must cover it
  // exactly; none of the three checks would be enough alone.
  int64_t area = 0;
  for (const Rect& p : parts) {
    EXPECT_GT(p.W, 0);
    EXPECT_GT(p.H, 0);
    EXPECT_GE(p.X, r.X);
    EXPECT_GE(p.Y, r.Y);
    EXPECT_LE(p.X + p.W, r.X + r.W);
    EXPECT_LE(p.Y + p.H, r.Y + r.H);
    area += p.W * p.H;
  }
  EXPECT_EQ(area, r.W * r.H) << Shape(root);
  for (size_t i = 0; i < parts.size(); ++i) {
    for (size_t j = i + 1; j < parts.size(); ++j) {
      const Rect &a = parts[i], &b = parts[j];
      // Edges are half open, so parts that merely touch count as apart.
      const bool apart =
          a.X + a.W <= b.X || b.X + b.W <= a.X || a.Y + a.H <= b.Y || b.Y + b.H <= a.Y;
      EXPECT_TRUE(apart) << Shape(root);
    }
  }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NodeIDs, AreFreshAndIncreasing) {
  auto a = NewLeaf("a");
  auto b = NewSplit(Dir::kColumn);
  ASSERT_EQ(a->ID[0], 'n');
  // The ids differ by exactly one because no other node is made between the two calls.
  EXPECT_EQ(std::stoll(b->ID.substr(1)), std::stoll(a->ID.substr(1)) + 1);
  EXPECT_EQ(a->Weight, 1);
  EXPECT_EQ(b->Dir, Dir::kColumn);
}

TEST(EffectiveWeight, CleansOnlyOnReading) {
  struct Case {
    double stored, effective;
  } cases[] = {{2.5, 2.5}, {0, 1}, {-3, 1}, {kNaN, 1}, {1e12, 1e12}, {5e12, 1e12}, {kInf, 1e12}};
  for (const auto& c : cases) {
    // Built directly instead of through NewLeaf, since the weight rule depends on nothing but the
    // stored value.
    Node n;
    n.Weight = c.stored;
    EXPECT_EQ(n.EffectiveWeight(), c.effective) << c.stored;
  }
}

// Sizes and positions run along dir; on the other axis each child is expected to take the origin
// and extent of r.
struct ComputeCase {
  const char* name;
  Dir dir;
  std::vector<double> weights;
  Rect r;
  std::vector<int64_t> sizes, positions;
};

TEST(Compute, SizesAndPositions) {
  // In "two to one" the bar leaves 79 of 80 cells: 79 * 2 / 3 cuts to 52, the rest is 27, and the
  // second child starts at 53. In "overrun of four" the room is 17 and the first sizes are 16, 1,
  // 1, 1; the 2 cells too many come off the large child, which leaves 14.
  const ComputeCase cases[] = {
      {"three equal in a row", Dir::kRow, {1, 1, 1}, {0, 0, 100, 50}, {32, 33, 33}, {0, 33, 67}},
      {"three equal in a column",
       Dir::kColumn,
       {1, 1, 1},
       {0, 0, 100, 40},
       {13, 13, 14},
       {0, 13, 26}},
      {"two equal, odd width", Dir::kRow, {1, 1}, {0, 0, 81, 10}, {40, 40}, {0, 41}},
      {"two to one", Dir::kRow, {2, 1}, {0, 0, 80, 10}, {52, 27}, {0, 53}},
      {"unusable weights count as one",
       Dir::kRow,
       {1, 0, -3, kNaN},
       {0, 0, 43, 5},
       {10, 10, 10, 10},
       {0, 11, 22, 33}},
      {"overrun", Dir::kRow, {100, 1, 1}, {0, 0, 10, 5}, {6, 1, 1}, {0, 7, 9}},
      {"overrun of four",
       Dir::kRow,
       {1000, 1, 1, 1},
       {0, 0, 20, 5},
       {14, 1, 1, 1},
       {0, 15, 17, 19}},
      {"too little room in a row",
       Dir::kRow,
       {1, 1, 1, 1, 1},
       {0, 0, 5, 5},
       {1, 1, 1, 1, 1},
       {0, 2, 4, 4, 4}},
      {"too little room in a column",
       Dir::kColumn,
       {1, 1, 1, 1},
       {0, 0, 5, 3},
       {1, 1, 1, 1},
       {0, 1, 2, 2}},
      {"offset origin", Dir::kRow, {1, 1}, {10, 7, 21, 3}, {10, 10}, {10, 21}},
      {"huge weights stay finite", Dir::kRow, {kInf, kInf}, {0, 0, 21, 3}, {10, 10}, {0, 11}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = NewSplit(c.dir);
    for (size_t i = 0; i < c.weights.size(); ++i) {
      // Panes are named a, b, c and so on by index.
      root->Children.push_back(L(std::string(1, static_cast<char>('a' + i)), c.weights[i]));
    }
    root->Compute(c.r);
    EXPECT_EQ(root->Rect(), c.r);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const Rect cr = root->Children[i]->Rect();
      if (c.dir == Dir::kRow) {
        EXPECT_EQ(cr, (Rect{c.positions[i], c.r.Y, c.sizes[i], c.r.H})) << i;
      } else {
        EXPECT_EQ(cr, (Rect{c.r.X, c.positions[i], c.r.W, c.sizes[i]})) << i;
      }
    }
  }
}

TEST(Compute, StoredWeightsAreNotRewritten) {
  auto root = Row(L("a", 0), L("b", kNaN));
  root->Compute({0, 0, 100, 100});
  // Compute reads both weights as 1, yet the stored values must survive it.
  EXPECT_EQ(root->Children[0]->Weight, 0);
  EXPECT_TRUE(std::isnan(root->Children[1]->Weight));
}

TEST(Separators, OnePerGapOfARowOwnFirst) {
  auto root = Row(L("a"), L("b"), L("c"));
  root->Compute({0, 0, 100, 50});
  // The children are 32, 33 and 33 cells wide at 0, 33 and 67, so the free cells between them are
  // 32 and 66.
  EXPECT_EQ(root->Separators(), (std::vector<Rect>{{32, 0, 1, 50}, {66, 0, 1, 50}}));

  auto nested = Col(Row(L("a"), L("b")), L("c"));
  nested->Compute({0, 0, 81, 10});
  // The column draws no bar; its row child draws one across its own height.
  EXPECT_EQ(nested->Separators(), (std::vector<Rect>{{40, 0, 1, 5}}));

  // The outer room is 98, so its bar stands at 49, while the inner row of 49 cells has its own bar
  // at 24. Position alone would put the inner bar first, which makes the order of the result
  // visible.
  auto outer = Row(Row(L("a"), L("b")), L("c"));
  outer->Compute({0, 0, 99, 4});
  const auto bars = outer->Separators();
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].X, outer->Children[0]->Rect().W);  // the outer bar comes first
  EXPECT_TRUE(NewLeaf("x")->Separators().empty());
}

TEST(Queries, FindCountPanes) {
  // Holds a repeated pane and a leaf without one: Count skips the empty leaf but counts both
  // copies of "a", and Find returns the first copy.
  auto root = Row(L("a"), Col(L("b"), L(""), L("c")), L("a"));
  EXPECT_EQ(root->Count(), 4);
  EXPECT_EQ(root->Panes(), (std::vector<std::string>{"a", "b", "c", "a"}));
  EXPECT_EQ(root->Find("a"), root->Children[0].get());
  EXPECT_EQ(root->Find(""), nullptr);
  EXPECT_EQ(root->Find("zz"), nullptr);
  const std::string colID = root->Children[1]->ID;
  EXPECT_EQ(root->FindNode(colID), root->Children[1].get());
  EXPECT_EQ(root->FindNode(root->ID), root.get());
  EXPECT_EQ(root->FindNode(""), nullptr);
  // Numbering starts at 1, so this id cannot belong to a node.
  EXPECT_EQ(root->FindNode("n0"), nullptr);

  // A split's Pane is never looked at.
  root->Children[1]->Pane = "ghost";
  EXPECT_EQ(root->Find("ghost"), nullptr);
  EXPECT_EQ(root->Count(), 4);
}

TEST(Queries, PaneAt) {
  auto root = Row(L("a"), Col(L("b"), L("c")));
  // Pane a covers columns 0 to 39, the bar is column 40 and the column split covers 41 to 80, with
  // b on rows 0 to 4 and c on rows 5 to 9.
  root->Compute({0, 0, 81, 10});
  EXPECT_EQ(root->PaneAt(0, 0), "a");
  EXPECT_EQ(root->PaneAt(39, 9), "a");
  EXPECT_EQ(root->PaneAt(40, 0), "");  // the bar
  EXPECT_EQ(root->PaneAt(41, 4), "b");
  EXPECT_EQ(root->PaneAt(80, 5), "c");
  EXPECT_EQ(root->PaneAt(81, 5), "");
}

TEST(SetChildWeights, AppliesOnlyAWholeValidList) {
  auto root = Row(L("a"), L("b"), L("c"));
  const std::vector<std::vector<double>> refused = {{1, 2},       {1, 0, 1},  {1, kInf, 1},
                                                    {1, kNaN, 1}, {-1, 1, 1}, {1, 1, 1, 1}};
  for (const auto& w : refused) {
    // Some lists hold a bad value after a good one, so the unchanged shape shows that nothing is
    // stored before the whole list is checked.
    EXPECT_FALSE(root->SetChildWeights(w));
    EXPECT_EQ(Shape(*root), "row[a,b,c]");
  }
  // A leaf has no children to give weights to, so even a list of one is refused.
  EXPECT_FALSE(root->Children[0]->SetChildWeights({1}));
  EXPECT_TRUE(root->SetChildWeights({0.5, 2, 3e12}));
  EXPECT_EQ(Shape(*root), "row[a:0.5,b:2,c:3e+12]");
  // Next to 1e12 the shares of a and b truncate to nothing and are raised to one cell each. The
  // room is 98, so c gets the remaining 96.
  root->Compute({0, 0, 100, 1});
  EXPECT_EQ(root->Children[2]->Rect().W, 98 - 2);  // 3e12 reads as 1e12
}

TEST(Split, InPlaceOrIntoTheParent) {
  auto root = L("a");
  const std::string rootID = root->ID;
  EXPECT_TRUE(root->Split("a", "b", Dir::kRow));
  // The only leaf is also the root. It turns into the split in place, so a pointer to the root and
  // its id stay good.
  EXPECT_EQ(root->ID, rootID);
  EXPECT_EQ(Shape(*root), "row[a,b]");

  // A weight other than 1 shows that the new sibling copies it from the target.
  root->Children[0]->Weight = 3;
  EXPECT_TRUE(root->Split("a", "c", Dir::kRow));  // same direction: a sibling after a
  EXPECT_EQ(Shape(*root), "row[a:3,c:3,b]");

  const std::string bID = root->Children[2]->ID;
  EXPECT_TRUE(root->Split("b", "d", Dir::kColumn));  // other direction: b becomes a split
  EXPECT_EQ(Shape(*root), "row[a:3,c:3,col[b,d]]");
  // The leaf that held b became the column and kept its id; b itself now sits in a new leaf.
  EXPECT_EQ(root->Children[2]->ID, bID);
  ExpectValid(*root);

  EXPECT_FALSE(root->Split("a", "", Dir::kRow));
  EXPECT_FALSE(root->Split("a", "d", Dir::kRow));   // already there
  EXPECT_FALSE(root->Split("zz", "e", Dir::kRow));  // no target
  EXPECT_EQ(Shape(*root), "row[a:3,c:3,col[b,d]]");
}

TEST(InsertBeside, EachEdge) {
  // Along the row, x copies the weight 2 of b. Across it, the new column keeps the weight 2 and
  // both leaves inside start at 1. The value 7 is no named edge and acts as a column edge that
  // puts the pane after the target.
  struct Case {
    Edge edge;
    const char* alone;   // inserting beside the only pane
    const char* inside;  // inserting beside b in row[a,b:2]
  } cases[] = {
      {Edge::kLeft, "row[x,a]", "row[a,x:2,b:2]"},
      {Edge::kRight, "row[a,x]", "row[a,b:2,x:2]"},
      {Edge::kTop, "col[x,a]", "row[a,col[x,b]:2]"},
      {Edge::kBottom, "col[a,x]", "row[a,col[b,x]:2]"},
      {static_cast<Edge>(7), "col[a,x]", "row[a,col[b,x]:2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.edge));
    auto alone = L("a");
    EXPECT_TRUE(alone->InsertBeside("a", "x", c.edge));
    EXPECT_EQ(Shape(*alone), c.alone);
    auto inside = Row(L("a"), L("b", 2));
    EXPECT_TRUE(inside->InsertBeside("b", "x", c.edge));
    EXPECT_EQ(Shape(*inside), c.inside);
    ExpectValid(*inside);
    // The pane x is in the tree already, and in the next line the target q is missing.
    EXPECT_FALSE(inside->InsertBeside("a", "x", c.edge));
    EXPECT_FALSE(inside->InsertBeside("q", "y", c.edge));
  }
}

TEST(MovePane, ReorderKeepsTheNode) {
  auto root = Row(L("a"), L("b", 2), L("c"));
  const std::string aID = root->Children[0]->ID;
  // Once a is taken out, c moves from index 2 to 1, so the insertion has to look up the target
  // afresh to place a behind it.
  EXPECT_TRUE(root->MovePane("a", "c", Edge::kRight));
  EXPECT_EQ(Shape(*root), "row[b:2,c,a]");
  EXPECT_EQ(root->Children[2]->ID, aID);
  EXPECT_TRUE(root->MovePane("a", "b", Edge::kLeft));
  EXPECT_EQ(Shape(*root), "row[a,b:2,c]");
  EXPECT_TRUE(root->MovePane("a", "b", Edge::kLeft));  // already there: still a success
  EXPECT_EQ(Shape(*root), "row[a,b:2,c]");
}

TEST(MovePane, AcrossDirectionsMakesANewLeaf) {
  auto root = Row(L("a"), L("b", 2), L("c"));
  const std::string bID = root->Children[1]->ID;
  // Taking b out leaves row[a,c], then a turns into a column with b on top. The old weight 2 of b
  // goes with its leaf, so the column has the weight of a.
  EXPECT_TRUE(root->MovePane("b", "a", Edge::kTop));
  EXPECT_EQ(Shape(*root), "row[col[b,a],c]");
  EXPECT_NE(root->Find("b")->ID, bID);
  ExpectValid(*root);

  // An empty pane, a pane moved onto itself, a missing target and a missing pane are refused, and
  // the shape below shows that nothing had been removed.
  EXPECT_FALSE(root->MovePane("", "a", Edge::kLeft));
  EXPECT_FALSE(root->MovePane("a", "a", Edge::kLeft));
  EXPECT_FALSE(root->MovePane("a", "zz", Edge::kLeft));
  EXPECT_FALSE(root->MovePane("zz", "a", Edge::kLeft));
  EXPECT_EQ(Shape(*root), "row[col[b,a],c]");
}

TEST(SwapPanes, ExchangesPanesOnly) {
  auto root = Row(L("a", 2), Col(L("b"), L("c")));
  const std::string aID = root->Children[0]->ID;
  EXPECT_TRUE(root->SwapPanes("a", "c"));
  // The weight 2 and the node id belong to the place, so c takes them over from a.
  EXPECT_EQ(Shape(*root), "row[c:2,col[b,a]]");
  EXPECT_EQ(root->Children[0]->ID, aID);
  EXPECT_FALSE(root->SwapPanes("a", "a"));
  EXPECT_FALSE(root->SwapPanes("a", "zz"));
}

TEST(Remove, CollapsesAndMerges) {
  auto two = Row(L("a"), L("b"));
  const std::string rootID = two->ID;
  EXPECT_TRUE(two->Remove("a"));
  EXPECT_EQ(Shape(*two), "b");
  // The root absorbs its last child instead of being replaced by it, so the id stays the same
  // while the node becomes a leaf.
  EXPECT_EQ(two->ID, rootID);
  EXPECT_TRUE(two->IsLeaf());
  EXPECT_FALSE(two->Remove("b"));  // the last pane stays
  EXPECT_FALSE(two->Remove("zz"));

  // The column collapses into its row child, which then joins the outer row,
  // its children sharing the column's weight 3 in their old proportion 1:2.
  auto root = Row(L("a"), W(Col(L("b"), Row(L("c"), L("d", 2))), 3));
  EXPECT_TRUE(root->Remove("b"));
  EXPECT_EQ(Shape(*root), "row[a,c,d:2]");
  ExpectValid(*root);

  auto kept = Row(L("a"), L("b", 2), L("c", 3));
  // Two children remain, so nothing collapses, and c keeps its weight 3.
  EXPECT_TRUE(kept->Remove("b"));
  EXPECT_EQ(Shape(*kept), "row[a,c:3]");
}

TEST(Flatten, SplicesSameDirectionSplits) {
  // Three rows nested in one another, and beside them a column inside a column, so that both the
  // repeated splicing and the untouched change of direction are covered.
  auto root = Row(L("a"), W(Row(L("b", 1), W(Row(L("c"), L("d")), 2)), 4),
                  Col(L("e"), Col(L("f"), L("g"))));
  root->Flatten();
  // The inner row (weight 2) in the middle row: b gets 4*1/3, the inner pair 4*2/3
  // shared equally.
  ASSERT_EQ(root->Children.size(), 5u);
  EXPECT_NEAR(root->Children[1]->Weight, 4.0 / 3, 1e-12);
  EXPECT_NEAR(root->Children[2]->Weight, 4.0 / 3, 1e-12);
  EXPECT_NEAR(root->Children[3]->Weight, 4.0 / 3, 1e-12);
  // Thirds do not print neatly, so these weights are set to 1 once checked. The inner column had
  // weight 1, which f and g share as 0.5 each.
  root->Children[1]->Weight = root->Children[2]->Weight = root->Children[3]->Weight = 1;
  EXPECT_EQ(Shape(*root), "row[a,b,c,d,col[e,f:0.5,g:0.5]]");

  auto single = Row(Col(L("a")));
  single->Flatten();
  EXPECT_EQ(Shape(*single), "row[col[a]]");  // a lone child is not collapsed here
}

TEST(Combine, SharesPerSide) {
  auto r = Combine(Row(L("a"), L("b", 3)), L("c", 5), Dir::kRow);
  // The row side brings its two children (weights rescaled to add up to 2), the
  // leaf one share.
  EXPECT_EQ(Shape(*r), "row[a:0.5,b:1.5,c]");

  // The column does not run in the joining direction and stays whole as one share, while the row
  // gives up its two children.
  auto c = Combine(Col(L("a"), L("b")), Row(L("c"), L("d")), Dir::kRow);
  EXPECT_EQ(Shape(*c), "row[col[a,b],c,d]");
  ExpectValid(*c);

  auto empty = NewSplit(Dir::kRow);
  Node* b = nullptr;
  auto keep = L("b", 7);
  b = keep.get();
  // The same node comes back and not a copy; the direction is ignored when one side has no panes.
  EXPECT_EQ(Combine(std::move(empty), std::move(keep), Dir::kColumn).get(), b);
  EXPECT_EQ(Shape(*Combine(L("a"), nullptr, Dir::kRow)), "a");
}

TEST(Grid, Shapes) {
  struct Case {
    int n;
    const char* shape;
  } cases[] = {
      {0, "row[]"},
      {1, "p0"},
      {2, "row[p0,p1]"},
      {3, "row[p0,p1,p2]"},
      {4, "col[row[p0,p1]:2,row[p2,p3]:2]"},
      {5, "col[row[p0,p1,p2]:3,row[p3,p4]:2]"},
      {7, "col[row[p0,p1,p2,p3]:4,row[p4,p5,p6]:3]"},
      {9, "col[row[p0,p1,p2]:3,row[p3,p4,p5]:3,row[p6,p7,p8]:3]"},
      {10, "col[row[p0,p1,p2,p3]:4,row[p4,p5,p6]:3,row[p7,p8,p9]:3]"},
      {11, "col[row[p0,p1,p2,p3]:4,row[p4,p5,p6,p7]:4,row[p8,p9,p10]:3]"},
  };
  // Seven panes make two rows: (7 + 1) / 2 = 4 go to the first and 3 to the second. Each row of a
  // multi-row grid carries its pane count as its weight.
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (int i = 0; i < c.n; ++i) ids.push_back("p" + std::to_string(i));
    auto g = Grid(ids);
    EXPECT_EQ(Shape(*g), c.shape) << c.n;
  }
  EXPECT_EQ(Shape(*Grid({"a", "b", "a", ""})), "row[a,b]");
  // Sixteen copies of one id count as a single pane, so the grid is just a leaf.
  auto g16 = Grid(std::vector<std::string>(16, "x"));
  EXPECT_EQ(Shape(*g16), "x");
}

TEST(Grid, SixteenIsFourByFour) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back("p" + std::to_string(i));
  auto g = Grid(ids);
  // Sixteen is an exact square, so the row count has to reach 4 and not stop at 3.
  ASSERT_EQ(g->Children.size(), 4u);
  for (const auto& row : g->Children) EXPECT_EQ(row->Children.size(), 4u);
  ExpectTiles(*g, {0, 0, 1000, 1000});
}

TEST(Tile, PanesKeepTheirPlaces) {
  // b sits top right and c bottom left; tiled, each keeps its quarter.
  auto tree = Row(Col(L("a"), L("c")), Col(L("b"), L("d")));
  // The plain grid would be a, c over b, d in tree order. The centre of b at (750, 250) lies in
  // the top right cell and the centre of c at (249, 750) in the bottom left one, so the two trade
  // places.
  auto g = Tile(tree.get(), {0, 0, 1000, 1000});
  EXPECT_EQ(Shape(*g), "col[row[a,b]:2,row[c,d]:2]");

  // Four panes side by side: their centres lie on the grid's middle line, two of
  // them in one cell, so the grid keeps tree order.
  auto wide = Row(L("d"), L("c"), L("b"), L("a"));
  auto g2 = Tile(wide.get(), {0, 0, 1000, 1000});
  EXPECT_EQ(Shape(*g2), "col[row[d,c]:2,row[b,a]:2]");
  EXPECT_EQ(Shape(*wide), "row[d,c,b,a]");  // unchanged

  // A null tree gives a split without children, not a null pointer.
  EXPECT_EQ(Shape(*Tile(nullptr, {0, 0, 10, 10})), "row[]");
}

TEST(Resize, GrowsAgainstTheNeighbour) {
  auto root = Row(L("a"), L("b"), L("c"));
  // The weights have a mean of 1, so the delta of 0.1 is added to a and taken from b as it stands.
  EXPECT_TRUE(root->Resize("a", Dir::kRow, 0.1));
  EXPECT_NEAR(root->Children[0]->Weight, 1.1, 1e-12);
  EXPECT_NEAR(root->Children[1]->Weight, 0.9, 1e-12);

  // The last child takes from the one before it.
  EXPECT_TRUE(root->Resize("c", Dir::kRow, 0.5));
  EXPECT_NEAR(root->Children[2]->Weight, 1.5, 1e-12);
  EXPECT_NEAR(root->Children[1]->Weight, 0.4, 1e-12);

  const std::string before = Shape(*root);
  EXPECT_FALSE(root->Resize("b", Dir::kRow, -0.4));  // below a tenth of the mean
  EXPECT_FALSE(root->Resize("a", Dir::kRow, kNaN));
  // An infinite delta would pass the check on the growing side, but it sends the neighbour to
  // minus infinity, which fails there.
  EXPECT_FALSE(root->Resize("a", Dir::kRow, kInf));
  EXPECT_FALSE(root->Resize("a", Dir::kColumn, 0.1));  // no column above a
  EXPECT_FALSE(root->Resize("zz", Dir::kRow, 0.1));
  EXPECT_EQ(Shape(*root), before);

  // A nested pane resizes its nearest split of that direction.
  auto nested = Row(L("a"), Col(L("b"), L("c")));
  // The row above c sees the whole column as its child. That child is the last one, so the half
  // share comes from a.
  EXPECT_TRUE(nested->Resize("c", Dir::kRow, 0.5));
  EXPECT_EQ(Shape(*nested), "row[a:0.5,col[b,c]:1.5]");
}

TEST(Neighbor, FindsTheAdjacentPane) {
  auto root = Row(L("a"), Col(L("b"), L("c")));
  // Neighbor works from stored rectangles, so the tree has to be laid out before the first
  // question.
  root->Compute({0, 0, 1000, 1000});
  EXPECT_EQ(root->Neighbor("b", Direction::kLeft), "a");
  EXPECT_EQ(root->Neighbor("c", Direction::kUp), "b");
  EXPECT_EQ(root->Neighbor("b", Direction::kDown), "c");
  EXPECT_EQ(root->Neighbor("a", Direction::kRight), "b");  // top-most of equals wins by order
  EXPECT_EQ(root->Neighbor("a", Direction::kLeft), "");
  EXPECT_EQ(root->Neighbor("zz", Direction::kLeft), "");

  // Among overlapping candidates the larger overlap wins; a non-overlapping one
  // never beats an overlapping one even if nearer.
  auto r2 = Row(L("a"), Col(L("b"), L("c", 3)));
  // Both b and c start one cell to the right of a, so the gap does not decide. The overlap does: c
  // shares 750 cells of height with a, b only 250.
  r2->Compute({0, 0, 1000, 1000});
  EXPECT_EQ(r2->Neighbor("a", Direction::kRight), "c");
}

TEST(Neighbor, TiesAndGaps) {
  auto root = Col(Row(L("a"), L("b")), Row(L("c"), L("d"), L("e")));
  // The upper row puts a at 0 to 48 and b at 50 to 98; the lower one puts c at 0 to 31, d at 33 to
  // 64 and e at 66 to 98. So d shares 16 cells with a and 15 with b, and the difference of one
  // cell decides.
  root->Compute({0, 0, 99, 10});
  EXPECT_EQ(root->Neighbor("e", Direction::kUp), "b");
  EXPECT_EQ(root->Neighbor("a", Direction::kDown), "c");
  EXPECT_EQ(root->Neighbor("d", Direction::kUp), "a");  // more shared with a than with b
  EXPECT_EQ(root->Neighbor("c", Direction::kRight), "d");
  // Any other direction: every pane is a candidate with nothing to tell them apart.
  EXPECT_EQ(root->Neighbor("c", static_cast<Direction>(9)), "a");
  // A pane not yet laid out has no neighbour.
  auto fresh = Row(L("a"), L("b"));
  EXPECT_EQ(fresh->Neighbor("a", Direction::kRight), "");
}

// Random sequences of edits, checked against a plain set of panes: every edit
// leaves a valid tree that still tiles the reference square.
TEST(Edits, KeepTheTreeValid) {
  // The fixed seed makes the generator give the same numbers on each run.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    auto root = L("p0");
    std::vector<std::string> panes = {"p0"};
    int next = 1;
    for (int step = 0; step < 60; ++step) {
      // Needs at least one pane in the list, which holds because the tree refuses to give up its
      // last one.
      auto pick = [&] { return panes[rng() % panes.size()]; };
      const int op = static_cast<int>(rng() % 8);
      const std::string before = Shape(*root);
      switch (op) {
        case 0:
        case 1: {
          // At most twelve panes share the reference square, since ExpectTiles asks for a roomy
          // rectangle.
          if (panes.size() >= 12) break;
          // Names are not used again after a removal, so a new pane cannot be refused as a
          // duplicate.
          std::string p = "p" + std::to_string(next++);
          ASSERT_TRUE(root->Split(pick(), p, static_cast<Dir>(rng() % 2)));
          panes.push_back(p);
          break;
        }
        case 2: {
          if (panes.size() >= 12) break;
          std::string p = "p" + std::to_string(next++);
          ASSERT_TRUE(root->InsertBeside(pick(), p, static_cast<Edge>(rng() % 4)));
          panes.push_back(p);
          break;
        }
        case 3: {
          const std::string p = pick();
          const bool ok = root->Remove(p);
          // Removing fails exactly when the pane is the last one, and the plain list then has to
          // keep it too.
          EXPECT_EQ(ok, panes.size() > 1);
          if (ok) std::erase(panes, p);
          break;
        }
        case 4: {
          const std::string a = pick(), b = pick();
          // Both panes come from the list, so the one ground for refusal is that they are the
          // same.
          EXPECT_EQ(root->MovePane(a, b, static_cast<Edge>(rng() % 4)), a != b);
          break;
        }
        case 5:
          // The result is not checked, because the two picks may be the same pane. The set of
          // panes stays the same either way.
          root->SwapPanes(pick(), pick());
          break;
        case 6:
          // Deltas run from -0.5 to 0.5 in steps of 0.1. Many are refused, for want of a split in
          // that direction or because a weight would get too small, and a refusal is as good a
          // case here as a success.
          root->Resize(pick(), static_cast<Dir>(rng() % 2),
                       static_cast<double>(static_cast<int>(rng() % 11) - 5) / 10);
          break;
        case 7: {
          auto t = Tile(root.get(), {0, 0, 1000, 1000});
          EXPECT_EQ(t->Count(), root->Count());
          // The rest of the round goes on with the tiled tree, which has new node ids and the
          // weights of a grid.
          root = std::move(t);
          break;
        }
      }
      // Adds the shape before the step and the operation number to the message of a failure below.
      SCOPED_TRACE(before + " op " + std::to_string(op));
      ExpectValid(*root);
      // Edits change the order of the panes, so both lists are sorted and compared as sets.
      auto got = root->Panes();
      std::sort(got.begin(), got.end());
      auto want = panes;
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want);
      ExpectTiles(*root, {0, 0, 1000, 1000});
      // The EXPECT checks record a failure and carry on, so the test stops here at the first bad
      // step, before later edits build on a broken tree.
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quillmoor::layout
