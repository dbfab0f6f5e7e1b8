/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "qarxDisplacementFieldTransform.h"

#include "itkAffineTransform.h"
#include "itkGeneralTransform.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkResampleImageFilter.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace
{
using FieldTransformType = qarx::DisplacementFieldTransform<double, 3>;
using FieldType = FieldTransformType::DisplacementFieldType;
using DisplacementType = FieldType::PixelType;
using PointType = FieldTransformType::InputPointType;
using ContinuousIndexType = itk::ContinuousIndex<double, 3>;

// Only the field's storage is single precision. The `double` in `FieldTransformType` applies to
// the points, so a mapped coordinate is a double plus a displacement interpolated from floats.
static_assert(std::is_same<FieldType, itk::Image<itk::Vector<float, 3>, 3>>::value,
              "The field type is the type input displacement fields are read as");

// Single precision field values: displacements are compared to this tolerance.
constexpr double tolerance = 1e-5;

/** A 4 x 5 x 6 field with anisotropic spacing, an offset origin and a rotated direction, so that
 * a point-to-voxel conversion that ignored any of them would land on the wrong voxel. */
FieldType::Pointer
MakeField(const std::function<DisplacementType(const FieldType::IndexType &)> & displacementAt)
{
  // `displacementAt` is called once per voxel with that voxel's integer index, so a caller
  // describes a field as a function of the index and leaves the geometry to this helper.
  auto                field = FieldType::New();
  FieldType::SizeType size;
  size[0] = 4;
  size[1] = 5;
  size[2] = 6;
  field->SetRegions(size);
  FieldType::SpacingType spacing;
  spacing[0] = 2.0;
  spacing[1] = 1.0;
  spacing[2] = 0.5;
  field->SetSpacing(spacing);
  FieldType::PointType origin;
  origin[0] = 1.0;
  origin[1] = -2.0;
  origin[2] = 3.0;
  field->SetOrigin(origin);
  // The columns of the matrix are the physical directions of the index axes: i runs along +y and j
  // along -x. Index (1, 2, 3) scales by the spacing to (2, 2, 1.5), turns to (-2, 2, 1.5) and,
  // with the origin added, lands on (-1, 0, 4.5).
  FieldType::DirectionType direction; // a quarter turn about z
  direction.Fill(0.0);
  direction(0, 1) = -1.0;
  direction(1, 0) = 1.0;
  direction(2, 2) = 1.0;
  field->SetDirection(direction);
  // The regions must be set before this call because they give the buffer its size, here 4 * 5 * 6
  // = 120 vectors. The values are unspecified until the loop below has written every voxel.
  field->Allocate();
  for (itk::ImageRegionIteratorWithIndex<FieldType> it(field, field->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(displacementAt(it.GetIndex()));
  }
  return field;
}

// Takes doubles so that callers can pass plain arithmetic, and narrows explicitly. The values
// these tests store are small multiples of 0.5, which a float holds exactly, so rounding starts
// only with interpolation.
DisplacementType
MakeDisplacement(double x, double y, double z)
{
  DisplacementType displacement;
  displacement[0] = static_cast<float>(x);
  displacement[1] = static_cast<float>(y);
  displacement[2] = static_cast<float>(z);
  return displacement;
}

// Uses the field's own spacing, origin and direction, and accepts fractional indices and indices
// outside the grid. Index (-0.4, 4.4, 0) gives the point (-3.4, -2.8, 3).
PointType
PointAtIndex(const FieldType & field, double i, double j, double k)
{
  ContinuousIndexType index;
  index[0] = i;
  index[1] = j;
  index[2] = k;
  PointType point;
  field.TransformContinuousIndexToPhysicalPoint(index, point);
  return point;
}

// The displacement is expected in physical coordinates, added to the point as it stands and not
// turned by the field's direction matrix. Zeros state that the point must stay where it is. The
// checks are non-fatal, so one wrong component does not hide the others.
void
ExpectMappedBy(const FieldTransformType & transform,
               const PointType &          point,
               double                     dx,
               double                     dy,
               double                     dz,
               const std::string &        what)
{
  const PointType mapped = transform.TransformPoint(point);
  EXPECT_NEAR(mapped[0], point[0] + dx, tolerance) << what;
  EXPECT_NEAR(mapped[1], point[1] + dy, tolerance) << what;
  EXPECT_NEAR(mapped[2], point[2] + dz, tolerance) << what;
}

struct LocationCase
{
  const char * name;
  double       i, j, k; // continuous index in the field
  // True when each index lies within half a voxel of the outer centres. For this grid that is -0.5
  // to 3.5 in i, -0.5 to 4.5 in j and -0.5 to 5.5 in k, so j = 4.4 is inside and j = 4.6 is not.
  bool         inside;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of `LocationCase`. Without it a failing row would be shown as raw bytes.
void
PrintTo(const LocationCase & c, std::ostream * os)
{
  *os << c.name;
}

// Rows and the fault each exposes: the voxel rows an index taken from the wrong geometry; the
// margin rows a bounds test narrower than ITK's buffer (half a voxel beyond the outer centres);
// the beyond rows a displacement applied outside, or read out of bounds, on either side of an axis.
// clang-format off
const LocationCase locationCases[] = {
  { "FirstVoxel",      0.0,  0.0,  0.0,  true  },
  { "LastVoxel",       3.0,  4.0,  5.0,  true  },
  { "BetweenVoxels",   1.5,  2.25, 3.75, true  },
  { "WithinMargin",   -0.4,  4.4,  0.0,  true  },
  { "BeyondLowX",     -0.6,  2.0,  2.0,  false },
  { "BeyondHighY",     1.0,  4.6,  2.0,  false },
  { "BeyondHighZ",     1.0,  1.0,  5.6,  false },
  { "FarAway",       100.0, -50.0, 20.0, false },
};
// clang-format on

class DisplacementFieldTransformLocation : public ::testing::TestWithParam<LocationCase>
{};
} // namespace

// With the same vector in every voxel, any interpolation weights that sum to one give the same
// result. A failure here therefore points at the bounds or the geometry and not at the weights.
TEST_P(DisplacementFieldTransformLocation, ConstantFieldDisplacesInsideOnly)
{
  const LocationCase & c = GetParam();
  const auto           field = MakeField([](const FieldType::IndexType &) { return MakeDisplacement(0.5, -1.0, 2.0); });
  auto                 transform = FieldTransformType::New();
  transform->SetDisplacementField(field);

  const PointType point = PointAtIndex(*field, c.i, c.j, c.k);
  if (c.inside)
  {
    ExpectMappedBy(*transform, point, 0.5, -1.0, 2.0, "inside");
  }
  else
  {
    ExpectMappedBy(*transform, point, 0.0, 0.0, 0.0, "outside");
  }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters and
// digits only.
INSTANTIATE_TEST_SUITE_P(Locations,
                         DisplacementFieldTransformLocation,
                         ::testing::ValuesIn(locationCases),
                         [](const auto & paramInfo) { return std::string(paramInfo.param.name); });

TEST(DisplacementFieldTransform, InterpolatesLinearlyBetweenVoxels)
{
  // A field linear in the voxel index is reproduced exactly by linear interpolation inside the grid.
  const auto field = MakeField([](const FieldType::IndexType & index) {
    // Each component depends on the index differently, so swapped axes or components show up.
    // Index (1.25, 2.5, 3.75) must give (1.25 + 5, -3.75, 0.625) = (6.25, -3.75, 0.625).
    return MakeDisplacement(index[0] + 2.0 * index[1], -1.0 * index[2], 0.5 * index[0]);
  });
  auto       transform = FieldTransformType::New();
  transform->SetDisplacementField(field);

  // All four stay between the outer voxel centres, since past them there is no second neighbour to
  // interpolate towards. The last is the final voxel itself, where an upper neighbour would lie
  // outside the buffer on every axis.
  const double indices[][3] = { { 0.5, 0.0, 0.0 }, { 1.25, 2.5, 3.75 }, { 2.9, 0.1, 4.5 }, { 3.0, 4.0, 5.0 } };
  for (const auto & index : indices)
  {
    std::ostringstream what;
    what << "index (" << index[0] << ", " << index[1] << ", " << index[2] << ")";
    ExpectMappedBy(*transform,
                   PointAtIndex(*field, index[0], index[1], index[2]),
                   index[0] + 2.0 * index[1],
                   -index[2],
                   0.5 * index[0],
                   what.str());
  }
}

TEST(DisplacementFieldTransform, HoldsItsFieldAndIsNotLinear)
{
  auto transform = FieldTransformType::New();
  EXPECT_STREQ(transform->GetNameOfClass(), "DisplacementFieldTransform");
  EXPECT_FALSE(transform->IsLinear());
  EXPECT_EQ(transform->GetParametersAsVectorField(), nullptr);
  // The temporary field serves only to compute the point and is released at the end of this
  // statement. The point is a plain value, (0, 0, 3.5), and is used again after the field has been
  // removed.
  const PointType point = PointAtIndex(*MakeField([](const auto &) { return MakeDisplacement(1, 1, 1); }), 1, 1, 1);
  ExpectMappedBy(*transform, point, 0.0, 0.0, 0.0, "without a field");

  auto       field = MakeField([](const FieldType::IndexType &) { return MakeDisplacement(1.0, 2.0, 3.0); });
  const auto beforeSet = transform->GetMTime();
  transform->SetDisplacementField(field);
  EXPECT_EQ(transform->GetParametersAsVectorField(), field.GetPointer());
  EXPECT_GT(transform->GetMTime(), beforeSet);
  // `field` accounts for one reference itself, so a count above one means that someone else keeps
  // the field alive too.
  EXPECT_GT(field->GetReferenceCount(), 1); // the transform holds a counted reference

  const auto afterSet = transform->GetMTime();
  transform->SetDisplacementField(field);
  // Setting an unchanged field must not mark the transform as modified, because ITK pipelines
  // compare modification times to decide whether to run again.
  EXPECT_EQ(transform->GetMTime(), afterSet);

  // Re-setting the same field after reallocating it makes the transform read the new buffer.
  FieldType::SizeType smaller;
  // Only the region shrinks, to 2 x 2 x 2; spacing, origin and direction stay. Index (3, 3, 3) was
  // inside the 4 x 5 x 6 grid and now lies beyond the limit of 1.5.
  smaller.Fill(2);
  field->SetRegions(smaller);
  field->Allocate();
  field->FillBuffer(MakeDisplacement(-1.0, 0.0, 0.5));
  transform->SetDisplacementField(field);
  ExpectMappedBy(*transform, PointAtIndex(*field, 1.0, 1.0, 1.0), -1.0, 0.0, 0.5, "reallocated field");
  ExpectMappedBy(*transform, PointAtIndex(*field, 3.0, 3.0, 3.0), 0.0, 0.0, 0.0, "outside the reallocated field");

  transform->SetDisplacementField(nullptr);
  EXPECT_EQ(transform->GetParametersAsVectorField(), nullptr);
  // Back to the one reference of `field`: removing the field must release every reference that
  // setting it took.
  EXPECT_EQ(field->GetReferenceCount(), 1);
  ExpectMappedBy(*transform, point, 0.0, 0.0, 0.0, "field removed");
}

TEST(DisplacementFieldTransform, RefusesParametersAndPointlessVectors)
{
  auto                                     transform = FieldTransformType::New();
  const FieldTransformType::ParametersType parameters(3, 0.0);
  FieldTransformType::JacobianType         jacobian;

  // Wrapping the calls as `void()` drops their differing return types, so one loop can run them
  // all. They capture by reference and share one transform, whose address is part of the expected
  // message.
  const std::function<void()> actions[] = {
    [&] { transform->GetParameters(); },
    [&] { transform->SetParameters(parameters); },
    [&] { transform->SetParametersByValue(parameters); },
    [&] { transform->SetFixedParameters(parameters); },
    [&] { transform->ComputeJacobianWithRespectToParameters(PointType(0.0), jacobian); },
    [&] { transform->TransformVector(FieldTransformType::InputVectorType(1.0)); },
    [&] { transform->TransformVector(FieldTransformType::InputVnlVectorType(1.0)); },
    [&] { transform->TransformCovariantVector(FieldTransformType::InputCovariantVectorType(1.0)); },
  };
  std::ostringstream prefix;
  prefix << "ITK ERROR: DisplacementFieldTransform(" << transform.GetPointer() << "): ";
  for (std::size_t row = 0; row < std::size(actions); ++row)
  {
    try
    {
      actions[row]();
      // Non-fatal, so the remaining rows still run after one that failed to throw.
      ADD_FAILURE() << "row " << row << ": no exception";
    }
    catch (const itk::ExceptionObject & error)
    {
      // `rfind` with position 0 can match only at the start, so this is a starts-with test: 0 on a
      // match, `npos` otherwise. The rest of the message is left open.
      EXPECT_EQ(std::string(error.GetDescription()).rfind(prefix.str(), 0), 0u) << error.GetDescription();
      EXPECT_EQ(std::string(error.GetFile()), "VuvaviduvezuVivIz/qarxDisplacementFieldTransform.hxx");
    }
  }
}

TEST(DisplacementFieldTransform, MapsPointsOnAGeneralTransformStack)
{
  const auto field = MakeField([](const FieldType::IndexType &) { return MakeDisplacement(0.5, -1.0, 2.0); });
  auto       fieldTransform = FieldTransformType::New();
  fieldTransform->SetDisplacementField(field);
  auto                                        scaling = itk::AffineTransform<double, 3>::New();
  itk::AffineTransform<double, 3>::MatrixType matrix;
  matrix.SetIdentity();
  matrix *= 2.0;
  scaling->SetMatrix(matrix);

  auto general = itk::GeneralTransform<double, 3>::New();
  general->InsertTransform(scaling);
  // The transform inserted last is applied first, so the point is displaced and then scaled. For
  // the point (-1, 0, 4.5) that gives 2 * (-1 + 0.5) = -1 in x; the reverse order would give -2 +
  // 0.5 = -1.5.
  general->InsertTransform(fieldTransform);

  const PointType point = PointAtIndex(*field, 1.0, 2.0, 3.0);
  const PointType mapped = general->TransformPoint(point);
  EXPECT_NEAR(mapped[0], 2.0 * (point[0] + 0.5), tolerance);
  EXPECT_NEAR(mapped[1], 2.0 * (point[1] - 1.0), tolerance);
  EXPECT_NEAR(mapped[2], 2.0 * (point[2] + 2.0), tolerance);
}

TEST(DisplacementFieldTransform, DrivesAMultiThreadedResampler)
{
  // An axis-aligned 8^3 image whose value is its x index, and a field over it that shifts by
  // two voxels along x: the resampled image reads the value two voxels further on, and zero
  // where that lies beyond the image.
  using ImageType = itk::Image<float, 3>;
  auto                image = ImageType::New();
  ImageType::SizeType size;
  size.Fill(8);
  image->SetRegions(size);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    it.Set(static_cast<float>(it.GetIndex()[0]));
  }
  // Field and image both keep ITK's default geometry of unit spacing, zero origin and identity
  // direction, so here a displacement of 2 is exactly two voxels.
  auto field = FieldType::New();
  field->SetRegions(size);
  field->Allocate();
  field->FillBuffer(MakeDisplacement(2.0, 0.0, 0.0));
  auto transform = FieldTransformType::New();
  transform->SetDisplacementField(field);

  using ResamplerType = itk::ResampleImageFilter<ImageType, ImageType, double>;
  auto resampler = ResamplerType::New();
  resampler->SetInput(image);
  resampler->SetTransform(transform);
  resampler->SetReferenceImage(image);
  resampler->UseReferenceImageOn();
  resampler->SetDefaultPixelValue(0.0f);
  // Two work units let the threads share one transform and call it at the same time.
  resampler->SetNumberOfWorkUnits(2);
  resampler->Update();

  unsigned int mismatches = 0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(resampler->GetOutput(),
                                                            resampler->GetOutput()->GetBufferedRegion());
       !it.IsAtEnd();
       ++it)
  {
    const auto  x = it.GetIndex()[0];
    // x = 5 reads the value 7. x = 6 would read index 8, past the last voxel 7, and so gets the
    // default pixel value 0.
    const float expected = x + 2 < 8 ? static_cast<float>(x + 2) : 0.0f;
    if (std::abs(it.Get() - expected) > 1e-4f)
    {
      ++mismatches;
      ADD_FAILURE() << "voxel " << it.GetIndex() << ": " << it.Get() << ", expected " << expected;
    }
    // Stops at the sixth mismatch, so a broken transform does not report all 512 voxels. The count
    // is then above zero, and the check after the loop still fails.
    if (mismatches > 5)
    {
      break;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}
