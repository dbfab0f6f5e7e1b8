/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkGeneralTransform.h"

#include "itkAffineTransform.h"
#include "itkCompositeTransform.h"
#include "itkEuler3DTransform.h"
#include "itkTranslationTransform.h"
#include "qarxDisplacementFieldTransform.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using GeneralTransformType = itk::GeneralTransform<double, 3>;
using TransformType = GeneralTransformType::TransformType;
using LinearType = GeneralTransformType::GlobalLinearTransformType;
using AffineType = itk::AffineTransform<double, 3>;
using EulerType = itk::Euler3DTransform<double>;
using FieldTransformType = qarx::DisplacementFieldTransform<double, 3>;
using PointType = GeneralTransformType::InputPointType;
using VectorType = GeneralTransformType::InputVectorType;
using MatrixType = LinearType::MatrixType;
using OffsetType = LinearType::OutputVectorType;

// Used as an absolute bound for matrix entries and vector components. ExpectPointNear scales it
// with the expected coordinate.
constexpr double tolerance = 1e-9;

PointType
MakePoint(double x, double y, double z)
{
  PointType point;
  point[0] = x;
  point[1] = y;
  point[2] = z;
  return point;
}

// Builds the map x -> Mx + o from nine matrix entries, row by row, and an offset. The centre stays
// at its default, the origin, so offset and translation are equal here, unlike in MakeEuler.
AffineType::Pointer
MakeAffine(const std::vector<double> & rowMajorMatrix, double ox, double oy, double oz)
{
  MatrixType matrix;
  for (unsigned int i = 0; i < 9; ++i)
  {
    // Entry i goes to row i / 3 and column i % 3, for example i = 5 to row 1, column 2.
    matrix(i / 3, i % 3) = rowMajorMatrix[i];
  }
  OffsetType offset;
  offset[0] = ox;
  offset[1] = oy;
  offset[2] = oz;
  auto affine = AffineType::New();
  affine->SetMatrix(matrix);
  // The offset has to follow the matrix: SetMatrix recomputes the offset from the centre and
  // translation, so an offset set earlier would be lost.
  affine->SetOffset(offset);
  return affine;
}

// A rigid transform about a centre away from the origin: its offset differs from its translation,
// so a flattening that read the translation would be caught.
EulerType::Pointer
MakeEuler()
{
  auto euler = EulerType::New();
  euler->SetRotation(0.1, 0.2, -0.3);
  euler->SetCenter(MakePoint(10.0, -5.0, 2.0));
  EulerType::OutputVectorType translation;
  translation[0] = 1.0;
  translation[1] = -1.0;
  translation[2] = 0.5;
  euler->SetTranslation(translation);
  return euler;
}

// Points that span all three axes, away from any fixed point of the transforms used.
const std::vector<PointType> &
SamplePoints()
{
  // Built once and shared by reference. The origin is among the points because a linear map sends
  // it to its bare offset, which separates offset errors from matrix errors.
  static const std::vector<PointType> points{
    MakePoint(0.0, 0.0, 0.0), MakePoint(1.0, 2.0, 3.0), MakePoint(-7.5, 4.25, 0.5), MakePoint(30.0, -12.0, -8.0)
  };
  return points;
}

void
ExpectPointNear(const PointType & actual, const PointType & expected, const std::string & what)
{
  for (unsigned int d = 0; d < 3; ++d)
  {
    // The bound grows with the coordinate, since rounding error does too: 1e-9 around 0, 3.1e-8
    // around an expected value of 30.
    EXPECT_NEAR(actual[d], expected[d], tolerance * (1.0 + std::abs(expected[d]))) << what << ", axis " << d;
  }
}

// The full description that ITK's exception macro builds for a GeneralTransform.
std::string
ExpectedDescription(const GeneralTransformType * transform, const std::string & text)
{
  // The address of the object is part of the text, so a match also proves which stack threw. With
  // nested stacks this tells the outer one from the inner one.
  std::ostringstream description;
  description << "ITK ERROR: GeneralTransform(" << transform << "): " << text;
  return description.str();
}

// Calls the action, expects an itk::ExceptionObject and checks its description and file.
void
ExpectGeneralTransformError(const std::function<void()> & action,
                            const GeneralTransformType *  transform,
                            const std::string &           text)
{
  try
  {
    action();
    // Reached when the action returns normally. This failure is recorded without throwing, so it
    // does not end up in the handler below; an exception of another type leaves the helper and is
    // reported by the test framework.
    ADD_FAILURE() << "no exception, expected \"" << text << "\"";
  }
  catch (const itk::ExceptionObject & error)
  {
    EXPECT_EQ(std::string(error.GetDescription()), ExpectedDescription(transform, text));
    EXPECT_EQ(std::string(error.GetFile()), "VuvaviduvezuVivIz/itkGeneralTransform.hxx");
  }
}

/** Named leaf transforms, none commuting with another. */
class Leaves
{
public:
  Leaves()
  {
    m_Leaves['A'] = MakeAffine({ 1.2, 0.1, 0.0, 0.0, 0.9, -0.2, 0.3, 0.0, 1.1 }, 1.0, 2.0, 3.0);
    // B is a quarter turn about the z axis followed by a shift: (x, y, z) goes to (-y - 4, x +
    // 0.5, z + 2).
    m_Leaves['B'] = MakeAffine({ 0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0 }, -4.0, 0.5, 2.0);
    m_Leaves['C'] = MakeAffine({ 2.0, 0.0, 0.5, 0.0, 1.0, 0.0, 0.0, 0.0, 0.5 }, 0.0, -3.0, 1.0);
    m_Leaves['E'] = MakeEuler();
  }

  const TransformType *
  Get(char name) const
  {
    // at() throws for a letter that has no leaf instead of yielding a null transform. The returned
    // pointer is borrowed: it is valid as long as this object, or a stack holding the leaf, is
    // alive.
    return m_Leaves.at(name).GetPointer();
  }

  /** Builds a stack from a layout such as "A[BC]E": a letter is a leaf, brackets hold a nested
   * GeneralTransform. The leaves are appended to leafOrder as they are met (bottom first). */
  GeneralTransformType::Pointer
  Build(const std::string & layout, std::vector<const TransformType *> & leafOrder) const
  {
    // A single cursor, passed by reference through every level of the recursion, so that an outer
    // level resumes where the nested one stopped.
    std::string::size_type position = 0;
    auto                   result = this->BuildFrom(layout, position, leafOrder);
    // Catches both kinds of unbalanced brackets. "A]B" stops at the stray bracket with position 1
    // of 3; "[A" steps over a closing bracket that is not there and ends at 3 of 2. The check is
    // not fatal, so the stack is still returned.
    EXPECT_EQ(position, layout.size()) << "unbalanced layout " << layout;
    return result;
  }

private:
  // Reads one bracket level and stops at the end of the layout or in front of a closing bracket,
  // which the caller skips. "A[BE]C" gives an outer stack of three entries, the middle one a stack
  // of two, and the leaf order A, B, E, C. "[]" gives an empty nested stack and adds no leaf.
  GeneralTransformType::Pointer
  BuildFrom(const std::string &                  layout,
            std::string::size_type &             position,
            std::vector<const TransformType *> & leafOrder) const
  {
    auto general = GeneralTransformType::New();
    while (position < layout.size() && layout[position] != ']')
    {
      const char symbol = layout[position++];
      if (symbol == '[')
      {
        // The nested stack is complete before it is inserted, and its leaves are already in
        // leafOrder by then, ahead of the letters that follow the brackets. The nested stack
        // itself is not listed there.
        general->InsertTransform(this->BuildFrom(layout, position, leafOrder));
        ++position; // the closing bracket
      }
      else
      {
        general->InsertTransform(this->Get(symbol));
        leafOrder.push_back(this->Get(symbol));
      }
    }
    return general;
  }

  // Owning pointers, which keep the leaves alive for the raw pointers that Get and leafOrder give
  // out.
  std::map<char, TransformType::ConstPointer> m_Leaves;
};

// The reference mapping of a flat list of leaves, bottom first: the last leaf is applied first.
PointType
ApplyLeaves(const std::vector<const TransformType *> & leafOrder, PointType point)
{
  // For the leaf order A, E, B this computes A(E(B(x))). An empty list returns the point
  // unchanged, which is the expected result for the layouts without leaves.
  for (auto it = leafOrder.rbegin(); it != leafOrder.rend(); ++it)
  {
    point = (*it)->TransformPoint(point);
  }
  return point;
}

struct StackCase
{
  // Becomes the suffix of the generated test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  const char * name;
  // In the notation that Leaves::Build reads.
  const char * layout;
};

// Found by GoogleTest through the namespace of StackCase, so it must stay in that namespace.
// Without it a failing case would be shown as raw bytes.
void
PrintTo(const StackCase & c, std::ostream * os)
{
  *os << c.name << " \"" << c.layout << "\"";
}

// Rows and the fault each exposes: Empty/EmptyNested a non-identity start; Single a lost entry;
// TwoAffine and ThreeWithEuler a reversed order or an offset read as translation; NestedOnTop and
// NestedInMiddle a nested stack post-composed (right only at the bottom); NestedAtBottom the
// plain case of nesting; DeepNesting a recursion that does not reach the inner stack.
// clang-format off
const StackCase stackCases[] = {
  { "Empty",          ""            },
  { "EmptyNested",    "[]"          },
  { "Single",         "A"           },
  { "TwoAffine",      "AB"          },
  { "ThreeWithEuler", "AEB"         },
  { "NestedAtBottom", "[AB]C"       },
  { "NestedOnTop",    "C[AB]"       },
  { "NestedInMiddle", "A[BE]C"      },
  { "DeepNesting",    "A[B[EC]A]B"  },
};
// clang-format on

class GeneralTransformStack : public ::testing::TestWithParam<StackCase>
{
protected:
  Leaves m_Leaves;
};
} // namespace

// Checks the stack's own point mapping and its flattened transform against a reference that
// applies the leaves one by one, so the reference does not depend on how GeneralTransform composes
// its entries. The matrix is then checked separately.
TEST_P(GeneralTransformStack, PointMappingAndFlatteningFollowTheLeaves)
{
  std::vector<const TransformType *> leafOrder;
  const auto                         general = m_Leaves.Build(GetParam().layout, leafOrder);

  // Fatal, because flattening throws for a stack that is not linear.
  ASSERT_TRUE(general->IsLinear());
  const LinearType::Pointer flattened = general->GetGlobalLinearTransform();
  ASSERT_NE(flattened, nullptr);

  for (const PointType & point : SamplePoints())
  {
    const PointType expected = ApplyLeaves(leafOrder, point);
    ExpectPointNear(general->TransformPoint(point), expected, "TransformPoint");
    ExpectPointNear(flattened->TransformPoint(point), expected, "flattened");
  }

  // The product of the leaf matrices, bottom first.
  MatrixType expectedMatrix;
  expectedMatrix.SetIdentity();
  for (const TransformType * leaf : leafOrder)
  {
    // Multiplying on the right puts later leaves nearer the point: A then B gives A * B, which
    // applies B first, as ApplyLeaves does. The cast needs leaves of a matrix-and-offset class,
    // which the affine and Euler leaves are.
    expectedMatrix = expectedMatrix * dynamic_cast<const LinearType *>(leaf)->GetMatrix();
  }
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      EXPECT_NEAR(flattened->GetMatrix()(i, j), expectedMatrix(i, j), tolerance) << "matrix " << i << "," << j;
    }
    // Centred at the origin, so that the translation written out is the offset.
    EXPECT_EQ(flattened->GetCenter()[i], 0.0);
    EXPECT_NEAR(flattened->GetTranslation()[i], flattened->GetOffset()[i], tolerance);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, GeneralTransformStack, ::testing::ValuesIn(stackCases), [](const auto & paramInfo) {
  return std::string(paramInfo.param.name);
});

TEST(GeneralTransform, PushAThenBAppliesBFirst)
{
  // A(x) = 2x + (1,0,0) and B(x) = x + (0,1,0): A(B(x)) = 2x + (1,2,0) while B(A(x)) = 2x + (1,1,0).
  const auto a = MakeAffine({ 2, 0, 0, 0, 2, 0, 0, 0, 2 }, 1.0, 0.0, 0.0);
  const auto b = MakeAffine({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, 0.0, 1.0, 0.0);
  auto       general = GeneralTransformType::New();
  // The return value is the length of the stack after the insertion.
  EXPECT_EQ(general->InsertTransform(a), 1u);
  EXPECT_EQ(general->InsertTransform(b), 2u);

  // B takes (1,1,1) to (1,2,1), and A takes that to (3,4,2). The opposite order would give
  // (3,3,2), so the y coordinate tells the two apart.
  ExpectPointNear(general->TransformPoint(MakePoint(1.0, 1.0, 1.0)), MakePoint(3.0, 4.0, 2.0), "A(B(x))");

  const auto flattened = general->GetGlobalLinearTransform();
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      // Exact comparison is possible because the entries are small integers, whose products and
      // sums a double holds without rounding.
      EXPECT_EQ(flattened->GetMatrix()(i, j), i == j ? 2.0 : 0.0);
    }
  }
  EXPECT_EQ(flattened->GetOffset()[0], 1.0);
  EXPECT_EQ(flattened->GetOffset()[1], 2.0);
  EXPECT_EQ(flattened->GetOffset()[2], 0.0);
}

TEST(GeneralTransform, EmptyStackIsTheIdentity)
{
  auto general = GeneralTransformType::New();
  EXPECT_TRUE(general->IsLinear());
  EXPECT_EQ(general->GetNumberOfTransforms(), 0u);

  const PointType point = MakePoint(1.5, -2.0, 7.0);
  ExpectPointNear(general->TransformPoint(point), point, "point");
  VectorType vector;
  vector[0] = 3.0;
  vector[1] = -1.0;
  vector[2] = 0.25;
  // Compared exactly, without the tolerance: an empty stack must hand back the same values, for
  // the ITK vector as for the vnl one.
  EXPECT_EQ(general->TransformVector(vector), vector);
  const GeneralTransformType::InputVnlVectorType vnlVector(3.0, -1.0, 0.25);
  EXPECT_EQ(general->TransformVector(vnlVector), vnlVector);

  const auto flattened = general->GetGlobalLinearTransform();
  EXPECT_TRUE(flattened->GetMatrix().GetVnlMatrix().is_identity());
  EXPECT_EQ(flattened->GetOffset(), OffsetType(0.0));
}

TEST(GeneralTransform, VectorsFollowTheStackOrder)
{
  const Leaves leaves;
  auto         general = GeneralTransformType::New();
  general->InsertTransform(leaves.Get('A'));
  general->InsertTransform(leaves.Get('C'));

  VectorType vector;
  vector[0] = 1.0;
  vector[1] = -2.0;
  vector[2] = 0.5;
  // Vectors ignore offsets: A's matrix after C's.
  const VectorType expected = dynamic_cast<const LinearType *>(leaves.Get('A'))->GetMatrix() *
                              (dynamic_cast<const LinearType *>(leaves.Get('C'))->GetMatrix() * vector);

  // C's matrix turns (1, -2, 0.5) into (2.25, -2, 0.25) and A's turns that into (2.5, -1.85,
  // 0.95). The opposite order would give (2.425, -1.9, 0.425). Both overloads must agree with the
  // first result.
  const VectorType viaItkVector = general->TransformVector(vector);
  const auto       viaVnlVector = general->TransformVector(GeneralTransformType::InputVnlVectorType(1.0, -2.0, 0.5));
  for (unsigned int d = 0; d < 3; ++d)
  {
    EXPECT_NEAR(viaItkVector[d], expected[d], tolerance);
    EXPECT_NEAR(viaVnlVector[d], expected[d], tolerance);
  }
}

TEST(GeneralTransform, OtherLinearTransformsAreFlattenedByTheirPointMapping)
{
  const Leaves leaves;
  // A translation transform has no matrix to read, so the flattened form has to be recovered from
  // where it sends points.
  auto         translation = itk::TranslationTransform<double, 3>::New();
  VectorType   shift;
  shift[0] = 5.0;
  shift[1] = 6.0;
  shift[2] = -7.0;
  translation->SetOffset(shift);
  // A composite of linear transforms is linear, but of no matrix-and-offset class either.
  auto composite = itk::CompositeTransform<double, 3>::New();
  // A composite also applies the transform added last first: the affine map acts before the
  // translation.
  composite->AddTransform(translation);
  composite->AddTransform(MakeAffine({ 0.8, 0.0, 0.1, 0.2, 1.1, 0.0, 0.0, -0.1, 1.3 }, 4.0, 0.0, -2.0));

  // The casts give both elements the same pointer type, which the braced list needs to deduce its
  // element type.
  for (const TransformType * other : { static_cast<const TransformType *>(translation.GetPointer()),
                                       static_cast<const TransformType *>(composite.GetPointer()) })
  {
    SCOPED_TRACE(other->GetNameOfClass());
    auto general = GeneralTransformType::New();
    general->InsertTransform(leaves.Get('A'));
    // Placed between two affine leaves, so that its matrix and offset must be combined correctly
    // with a map on either side.
    general->InsertTransform(other);
    general->InsertTransform(leaves.Get('B'));
    ASSERT_TRUE(general->IsLinear());

    const auto flattened = general->GetGlobalLinearTransform();
    for (const PointType & point : SamplePoints())
    {
      const PointType expected =
        leaves.Get('A')->TransformPoint(other->TransformPoint(leaves.Get('B')->TransformPoint(point)));
      ExpectPointNear(general->TransformPoint(point), expected, "stack");
      ExpectPointNear(flattened->TransformPoint(point), expected, "flattened");
    }
  }
}

TEST(GeneralTransform, NonLinearEntryMakesFlatteningThrow)
{
  const Leaves leaves;
  // Has no field set. It still counts as non-linear, although it moves no point: the answer
  // depends on the kind of transform and not on its current mapping.
  auto         field = FieldTransformType::New();

  // Directly on the stack, between affine transforms.
  auto general = GeneralTransformType::New();
  general->InsertTransform(leaves.Get('A'));
  general->InsertTransform(field);
  general->InsertTransform(leaves.Get('B'));
  EXPECT_FALSE(general->IsLinear());
  ExpectGeneralTransformError(
    [&] { general->GetGlobalLinearTransform(); }, general, "Transform input is not in a linear form");

  // Inside a nested stack: the outer stack is not linear either.
  auto nested = GeneralTransformType::New();
  nested->InsertTransform(field);
  auto outer = GeneralTransformType::New();
  outer->InsertTransform(leaves.Get('A'));
  outer->InsertTransform(nested);
  EXPECT_FALSE(outer->IsLinear());
  // The expected text carries the outer stack's address, so the outer stack must refuse by itself;
  // an exception passed up from the nested one would not match.
  ExpectGeneralTransformError(
    [&] { outer->GetGlobalLinearTransform(); }, outer, "Transform input is not in a linear form");

  // Point mapping still works: a field transform without a field is the identity.
  const PointType point = MakePoint(1.0, 2.0, 3.0);
  ExpectPointNear(general->TransformPoint(point),
                  leaves.Get('A')->TransformPoint(leaves.Get('B')->TransformPoint(point)),
                  "stack with field transform");
}

TEST(GeneralTransform, RefusedOperationsThrowTheirTexts)
{
  const Leaves leaves;
  auto         general = GeneralTransformType::New();
  // A count of 3 is reported even though every access to the parameters below is refused.
  EXPECT_EQ(general->GetNumberOfParameters(), 3u);

  const std::string noParameters =
    "GeneralTransform<TScalarType, NDimensions> does not handle any parameter system yet";
  const std::string                    noCovariant = "cannot transform covariant vector with this type of transform";
  // Sized to the reported count, so that a refusal cannot come from a mismatch in length.
  GeneralTransformType::ParametersType parameters(3);
  parameters.Fill(0.0);
  const GeneralTransformType::InputCovariantVectorType covariant(1.0);

  // Whatever the stack holds: empty first, then with an affine transform on it.
  for (const bool withAffine : { false, true })
  {
    SCOPED_TRACE(withAffine ? "affine stack" : "empty stack");
    if (withAffine)
    {
      general->InsertTransform(leaves.Get('A'));
    }
    ExpectGeneralTransformError([&] { general->TransformCovariantVector(covariant); }, general, noCovariant);
    ExpectGeneralTransformError([&] { general->GetParameters(); }, general, noParameters);
    ExpectGeneralTransformError([&] { general->SetParameters(parameters); }, general, noParameters);
    ExpectGeneralTransformError([&] { general->SetParametersByValue(parameters); }, general, noParameters);
    ExpectGeneralTransformError([&] { general->SetFixedParameters(parameters); }, general, noParameters);
  }
}

TEST(GeneralTransform, HasNoJacobianAndNoInverse)
{
  const Leaves leaves;
  auto         general = GeneralTransformType::New();
  general->InsertTransform(leaves.Get('A'));

  GeneralTransformType::JacobianType jacobian(3, 3);
  // A value the method would hardly write, so that any change to the matrix shows. Zeros could not
  // be told from a matrix that had been cleared.
  jacobian.Fill(7.0);
  general->ComputeJacobianWithRespectToParameters(MakePoint(1.0, 2.0, 3.0), jacobian);
  // The size is checked first and fatally, because the loop below indexes all nine entries.
  ASSERT_EQ(jacobian.rows(), 3u);
  ASSERT_EQ(jacobian.cols(), 3u);
  for (unsigned int i = 0; i < 3; ++i)
  {
    for (unsigned int j = 0; j < 3; ++j)
    {
      EXPECT_EQ(jacobian(i, j), 7.0);
    }
  }

  auto inverse = GeneralTransformType::New();
  // The target starts with one entry, so that both clearing it and adding to it would be noticed
  // when GetInverse returns false.
  inverse->InsertTransform(leaves.Get('B'));
  EXPECT_FALSE(general->GetInverse(inverse));
  EXPECT_EQ(inverse->GetNumberOfTransforms(), 1u);
  EXPECT_EQ(inverse->GetNthTransform(0), leaves.Get('B'));
  EXPECT_EQ(general->GetInverseTransform(), nullptr);
}

TEST(GeneralTransform, CreatesEmptyObjectsOfItsOwnClass)
{
  const Leaves leaves;
  auto         general = GeneralTransformType::New();
  general->InsertTransform(leaves.Get('A'));
  EXPECT_STREQ(general->GetNameOfClass(), "GeneralTransform");

  const itk::LightObject::Pointer created = general->CreateAnother();
  // A borrowed pointer into the object that "created" owns, so "created" has to outlive it.
  const auto                      another = dynamic_cast<GeneralTransformType *>(created.GetPointer());
  ASSERT_NE(another, nullptr);
  EXPECT_EQ(another->GetNumberOfTransforms(), 0u);
  EXPECT_EQ(another->GetNumberOfRedoTransforms(), 0u);
}

// Turns the stack and the redo list into short strings, so that a test can compare both contents
// and order in one step. The last letter of Stack() is the next to be undone, the last letter of
// Redo() the next to be restored.
class GeneralTransformHistory : public ::testing::Test
{
protected:
  /** The stack, bottom first, and the redo list, oldest first, as the letters of the leaves. */
  std::string
  Stack() const
  {
    std::string letters;
    for (itk::SizeValueType i = 0; i < m_General->GetNumberOfTransforms(); ++i)
    {
      letters += this->Name(m_General->GetNthTransform(i));
    }
    return letters;
  }

  std::string
  Redo() const
  {
    std::string letters;
    for (itk::SizeValueType i = 0; i < m_General->GetNumberOfRedoTransforms(); ++i)
    {
      letters += this->Name(m_General->GetNthRedoTransform(i));
    }
    return letters;
  }

  // Compares addresses and not values, so a copy of a leaf inside the stack would show as '?'.
  char
  Name(const TransformType * transform) const
  {
    for (const char name : { 'A', 'B', 'C', 'E' })
    {
      if (m_Leaves.Get(name) == transform)
      {
        return name;
      }
    }
    return '?';
  }

  Leaves                        m_Leaves;
  // Each test gets a new fixture object and with it an empty stack and an empty redo list.
  GeneralTransformType::Pointer m_General{ GeneralTransformType::New() };
};

TEST_F(GeneralTransformHistory, UndoAndRedoExchangeTopsWithoutMarkingModified)
{
  m_General->InsertTransform(m_Leaves.Get('A'));
  m_General->InsertTransform(m_Leaves.Get('B'));
  // Taken after the insertions, so that the comparison at the end covers the undo and redo steps
  // alone.
  const auto modified = m_General->GetMTime();

  m_General->MoveLastTransformToRedoList();
  EXPECT_EQ(Stack(), "A");
  EXPECT_EQ(Redo(), "B");
  m_General->MoveLastTransformToRedoList();
  EXPECT_EQ(Stack(), "");
  EXPECT_EQ(Redo(), "BA");
  m_General->MoveLastTransformToRedoList(); // empty stack: nothing happens
  EXPECT_EQ(Stack(), "");
  EXPECT_EQ(Redo(), "BA");

  m_General->MoveLastRedoTransformToStack();
  EXPECT_EQ(Stack(), "A");
  EXPECT_EQ(Redo(), "B");
  m_General->MoveLastRedoTransformToStack();
  EXPECT_EQ(Stack(), "AB");
  EXPECT_EQ(Redo(), "");
  m_General->MoveLastRedoTransformToStack(); // empty redo list: nothing happens
  EXPECT_EQ(Stack(), "AB");

  // Undo and redo change the mapping but leave the modification time as it was. Code that relies
  // on that time to notice a change has to be told separately.
  EXPECT_EQ(m_General->GetMTime(), modified);
}

TEST_F(GeneralTransformHistory, InsertingDiscardsWhatCouldBeRedone)
{
  m_General->InsertTransform(m_Leaves.Get('A'));
  m_General->MoveLastTransformToRedoList();
  // The length is 1 and not 2, because the undone A no longer counts as part of the stack.
  EXPECT_EQ(m_General->InsertTransform(m_Leaves.Get('B')), 1u);
  EXPECT_EQ(Redo(), "");
  // Must do nothing: had A survived on the redo list, the stack would now read "BA".
  m_General->MoveLastRedoTransformToStack();
  EXPECT_EQ(Stack(), "B");

  // The same object may sit on the stack more than once.
  EXPECT_EQ(m_General->InsertTransform(m_Leaves.Get('B')), 2u);
  EXPECT_EQ(Stack(), "BB");
}

TEST_F(GeneralTransformHistory, NullTransformIsRefusedWithoutChangingTheLists)
{
  m_General->InsertTransform(m_Leaves.Get('A'));
  m_General->InsertTransform(m_Leaves.Get('B'));
  m_General->MoveLastTransformToRedoList();

  // Both lists hold an entry at this point, so the check also fixes the order of work: null must
  // be refused before the redo list is discarded.
  EXPECT_THROW(m_General->InsertTransform(nullptr), itk::ExceptionObject);
  EXPECT_EQ(Stack(), "A");
  EXPECT_EQ(Redo(), "B");
}

TEST_F(GeneralTransformHistory, PositionsPastTheEndAreRefused)
{
  m_General->InsertTransform(m_Leaves.Get('A'));
  // With one entry, 0 is the last valid position and 1 the first past the end. The redo list is
  // empty, so there even 0 is refused.
  EXPECT_THROW(m_General->GetNthTransform(1), itk::ExceptionObject);
  EXPECT_THROW(m_General->GetNthRedoTransform(0), itk::ExceptionObject);
}

TEST_F(GeneralTransformHistory, ListsOwnTheirTransformsAndSetIdentityReleasesThem)
{
  auto affine = MakeAffine({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, 1.0, 2.0, 3.0);
  // The one reference is the local pointer's, the base for the counts that follow.
  EXPECT_EQ(affine->GetReferenceCount(), 1);
  m_General->InsertTransform(affine);
  m_General->InsertTransform(affine);
  m_General->InsertTransform(m_Leaves.Get('C'));
  m_General->MoveLastTransformToRedoList();
  m_General->MoveLastTransformToRedoList(); // one reference on the stack, one on the redo list
  // The local pointer plus the two insertions. Undoing moves a reference from one list to the
  // other, so the total stays at 3.
  EXPECT_EQ(affine->GetReferenceCount(), 3);
  const auto modified = m_General->GetMTime();

  m_General->SetIdentity();
  EXPECT_EQ(Stack(), "");
  EXPECT_EQ(Redo(), "");
  EXPECT_EQ(affine->GetReferenceCount(), 1);
  // Like undo and redo, SetIdentity leaves the modification time alone, even though it emptied
  // both lists.
  EXPECT_EQ(m_General->GetMTime(), modified);

  // An entry stays alive while only the stack refers to it.
  m_General->InsertTransform(MakeAffine({ 1, 0, 0, 0, 1, 0, 0, 0, 1 }, 4.0, 5.0, 6.0));
  // The local pointer that created the entry is gone by now. The origin maps to the entry's
  // offset, which shows that it is still usable.
  ExpectPointNear(m_General->TransformPoint(MakePoint(0.0, 0.0, 0.0)), MakePoint(4.0, 5.0, 6.0), "owned entry");
}

TEST(GeneralTransform, PrintSelfReportsStackLengthAndLinearity)
{
  const Leaves leaves;
  auto         general = GeneralTransformType::New();
  general->InsertTransform(leaves.Get('A'));
  general->InsertTransform(leaves.Get('B'));

  std::ostringstream linear;
  general->Print(linear);
  // Both lines are matched as one string, which fixes their order, their indentation by two spaces
  // and the printing of the flag as 1 or 0.
  EXPECT_NE(linear.str().find("  Number Of Transforms in Stack : 2\n  Is Transform Linear ? : 1\n"), std::string::npos)
    << linear.str();

  // A single non-linear entry on top of two affine ones is enough to turn the flag to 0.
  general->InsertTransform(FieldTransformType::New());
  std::ostringstream nonLinear;
  general->Print(nonLinear);
  EXPECT_NE(nonLinear.str().find("  Number Of Transforms in Stack : 3\n  Is Transform Linear ? : 0\n"),
            std::string::npos)
    << nonLinear.str();
}
