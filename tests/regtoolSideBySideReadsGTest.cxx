/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "regtoolSideBySideReads.h"

#include "regtoolTestSupport.h"

#include "itkImageFileReader.h"
#include "itkImageRegionConstIterator.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using regtool_test::ImageType;
using regtool_test::TemporaryDirectory;
using ReaderType = itk::ImageFileReader<ImageType>;

ImageType::Pointer
Phantom()
{
  return regtool_test::MakePhantom(ImageType::SizeType{ { 12, 10, 8 } }, ImageType::SpacingType(1.5));
}

/** Whether the two images have the same grid and the same voxels. */
bool
SameImage(const ImageType * first, const ImageType * second)
{
  if (first->GetLargestPossibleRegion() != second->GetLargestPossibleRegion() ||
      first->GetSpacing() != second->GetSpacing() || first->GetOrigin() != second->GetOrigin())
  {
    return false;
  }
  itk::ImageRegionConstIterator<ImageType> one(first, first->GetLargestPossibleRegion());
  itk::ImageRegionConstIterator<ImageType> other(second, second->GetLargestPossibleRegion());
  for (; !one.IsAtEnd(); ++one, ++other)
  {
    if (one.Get() != other.Get())
    {
      return false;
    }
  }
  return true;
}
} // namespace

// A reader starts on a thread of its own only where both files are NIfTI or MetaImage files, whose readers
// keep their state per file; with another format on either side, or a file that no reader knows, the caller
// reads. Either way both readers give the images written.
TEST(regtoolSideBySideReads, StartsOnlyWhereBothFormatsKeepTheirStatePerFile)
{
  TemporaryDirectory directory;
  const auto         phantom = Phantom();
  for (const char * name : { "image.nii.gz", "image.nii", "image.mha", "image.vtk", "image.nrrd", "other.mha",
                             "other.nii.gz", "other.vtk" })
  {
    regtool_test::WriteImage(phantom, directory.File(name));
  }
  regtool_test::WriteBytes(directory.File("noise.mha"), std::string(2048, 'x'));
  struct Pair
  {
    const char * reading;
    const char * other;
    bool         beside;
  };
  const Pair pairs[] = {
    { "image.nii.gz", "other.mha", true }, { "image.mha", "other.nii.gz", true }, { "image.nii", "other.mha", true },
    { "image.vtk", "other.mha", false },   { "image.mha", "other.vtk", false },   { "image.nrrd", "other.mha", false },
    { "noise.mha", "other.mha", false },
  };
  for (const Pair & pair : pairs)
  {
    SCOPED_TRACE(std::string(pair.reading) + " beside " + pair.other);
    auto reader = ReaderType::New();
    auto other = ReaderType::New();
    reader->SetFileName(directory.File(pair.reading));
    other->SetFileName(directory.File(pair.other));
    other->UpdateOutputInformation();
    auto read = regtool_reads::startReadingBeside(reader.GetPointer(), other.GetPointer());
    EXPECT_EQ(read.valid(), pair.beside);
    other->Update();
    EXPECT_TRUE(SameImage(other->GetOutput(), phantom));
    if (read.valid())
    {
      read.get();
      EXPECT_TRUE(SameImage(reader->GetOutput(), phantom));
    }
    else if (pair.reading != std::string("noise.mha"))
    {
      reader->Update();
      EXPECT_TRUE(SameImage(reader->GetOutput(), phantom));
    }
  }
}

// A header that its reader refuses, and voxels that cannot be read, come back from the future, as they would
// from the reader itself, once the caller asks for them.
TEST(regtoolSideBySideReads, TheReadersFailureComesBackFromTheFuture)
{
  TemporaryDirectory directory;
  regtool_test::WriteImage(Phantom(), directory.File("other.nii"));
  regtool_test::WriteBytes(directory.File("nodimensions.mha"),
                           "ObjectType = Image\nNDims = 3\nElementType = MET_FLOAT\nElementDataFile = LOCAL\n");
  regtool_test::WriteBytes(directory.File("nodata.mhd"), "ObjectType = Image\nNDims = 3\nDimSize = 4 4 4\n"
                                                         "ElementType = MET_FLOAT\nElementDataFile = absent.raw\n");
  for (const char * name : { "nodimensions.mha", "nodata.mhd" })
  {
    SCOPED_TRACE(name);
    auto reader = ReaderType::New();
    auto other = ReaderType::New();
    reader->SetFileName(directory.File(name));
    other->SetFileName(directory.File("other.nii"));
    other->UpdateOutputInformation();
    auto read = regtool_reads::startReadingBeside(reader.GetPointer(), other.GetPointer());
    ASSERT_TRUE(read.valid());
    other->Update();
    EXPECT_THROW(read.get(), itk::ExceptionObject);
  }
}
