/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolTransformExport_h
#define regtoolTransformExport_h

// The transform found, written once more in forms that other tools read: ITK's AffineTransform, which stock
// ITK's transform factory knows (the -t file's MatrixOffsetTransformBase is not registered there), and an
// elastix TransformParameters file, which transformix applies. Each function writes one file at the path it
// is given and throws an itk::ExceptionObject naming the file when it cannot.

#include "itkAffineTransform.h"
#include "itkImageBase.h"
#include "itkMacro.h"
#include "itkMatrixOffsetTransformBase.h"
#include "itkTransformFileWriter.h"

#include <array>
#include <charconv>
#include <fstream>
#include <string>

namespace regtool_export
{
using LinearTransformType = itk::MatrixOffsetTransformBase<double, 3, 3>;

/** An AffineTransform centred at 0 with the matrix and offset of the mapping: a type that every ITK transform
 * reader knows, with the same 12 parameters as a MatrixOffsetTransformBase centred at 0. */
inline itk::AffineTransform<double, 3>::Pointer
asAffine(const LinearTransformType & mapping)
{
  auto affine = itk::AffineTransform<double, 3>::New();
  affine->SetMatrix(mapping.GetMatrix());
  affine->SetOffset(mapping.GetOffset());
  return affine;
}

/** Writes the mapping as one AffineTransform_double_3_3 centred at 0 (asAffine). The format follows the file
 * name. */
inline void
writeAffineTransform(const LinearTransformType & mapping, const std::string & path)
{
  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetFileName(path);
  writer->SetInput(asAffine(mapping));
  writer->Update();
}

/** The shortest decimal text that reads back as the same double. */
inline std::string
exactNumber(double value)
{
  std::array<char, 32> buffer{};
  // -0 (a direction entry, say) reads back as 0 and is written as 0.
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value == 0.0 ? 0.0 : value).ptr;
  return std::string(buffer.data(), end);
}

/** Writes the mapping as an elastix TransformParameters file of an AffineTransform, so that transformix
 * resamples a moving image onto the fixed image's grid as regtool's --output-grid=fixed does.
 *
 * elastix's affine maps x to A (x - c) + t + c, with its centre of rotation c, here the centre of the fixed
 * image; t is chosen so that the mapping equals A x + offset. The direction is written column by column, as
 * elastix writes and reads it. The result is resampled with linear interpolation, 0 outside the moving
 * image, as float. */
inline void
writeElastixTransform(const LinearTransformType & mapping, const itk::ImageBase<3> & fixedImage,
                      const std::string & path)
{
  constexpr unsigned int                  Dimension = 3;
  const auto &                            region = fixedImage.GetLargestPossibleRegion();
  itk::ContinuousIndex<double, Dimension> centreIndex;
  for (unsigned int axis = 0; axis < Dimension; ++axis)
  {
    centreIndex[axis] = region.GetIndex()[axis] + 0.5 * (static_cast<double>(region.GetSize()[axis]) - 1.0);
  }
  itk::Point<double, Dimension> centre;
  fixedImage.TransformContinuousIndexToPhysicalPoint(centreIndex, centre);

  const auto & matrix = mapping.GetMatrix();
  const auto & offset = mapping.GetOffset();
  const auto   numbers = [](auto getValue)
  {
    std::string text;
    for (unsigned int index = 0; index < Dimension; ++index)
    {
      text += (index == 0 ? "" : " ") + getValue(index);
    }
    return text;
  };

  std::string parameters;
  for (unsigned int row = 0; row < Dimension; ++row)
  {
    for (unsigned int column = 0; column < Dimension; ++column)
    {
      parameters += exactNumber(matrix[row][column]) + " ";
    }
  }
  for (unsigned int row = 0; row < Dimension; ++row)
  {
    double translation = offset[row] - centre[row];
    for (unsigned int column = 0; column < Dimension; ++column)
    {
      translation += matrix[row][column] * centre[column];
    }
    parameters += exactNumber(translation) + (row + 1 < Dimension ? " " : "");
  }
  std::string direction;
  for (unsigned int column = 0; column < Dimension; ++column)
  {
    for (unsigned int row = 0; row < Dimension; ++row)
    {
      direction += exactNumber(fixedImage.GetDirection()[row][column]) +
                   (column + 1 < Dimension || row + 1 < Dimension ? " " : "");
    }
  }

  std::ofstream file(path, std::ios::out | std::ios::trunc);
  file << "(Transform \"AffineTransform\")\n"
       << "(NumberOfParameters 12)\n"
       << "(TransformParameters " << parameters << ")\n"
       << "(InitialTransformParametersFileName \"NoInitialTransform\")\n"
       << "(HowToCombineTransforms \"Compose\")\n"
       << "\n"
       << "// The fixed image's grid, onto which transformix resamples.\n"
       << "(FixedImageDimension 3)\n"
       << "(MovingImageDimension 3)\n"
       << "(FixedInternalImagePixelType \"float\")\n"
       << "(MovingInternalImagePixelType \"float\")\n"
       << "(Size " << numbers([&](unsigned int axis) { return std::to_string(region.GetSize()[axis]); }) << ")\n"
       << "(Index " << numbers([&](unsigned int axis) { return std::to_string(region.GetIndex()[axis]); }) << ")\n"
       << "(Spacing " << numbers([&](unsigned int axis) { return exactNumber(fixedImage.GetSpacing()[axis]); }) << ")\n"
       << "(Origin " << numbers([&](unsigned int axis) { return exactNumber(fixedImage.GetOrigin()[axis]); }) << ")\n"
       << "(Direction " << direction << ")\n"
       << "(UseDirectionCosines \"true\")\n"
       << "\n"
       << "(CenterOfRotationPoint " << numbers([&](unsigned int axis) { return exactNumber(centre[axis]); }) << ")\n"
       << "\n"
       << "// How transformix resamples the moving image.\n"
       << "(ResampleInterpolator \"FinalBSplineInterpolator\")\n"
       << "(FinalBSplineInterpolationOrder 1)\n"
       << "(Resampler \"DefaultResampler\")\n"
       << "(DefaultPixelValue 0)\n"
       << "(ResultImageFormat \"mha\")\n"
       << "(ResultImagePixelType \"float\")\n"
       << "(CompressResultImage \"false\")\n";
  file.close();
  if (!file)
  {
    itkGenericExceptionMacro(<< "Could not write the elastix transform file \"" << path << "\"");
  }
}
} // namespace regtool_export

#endif // regtoolTransformExport_h
