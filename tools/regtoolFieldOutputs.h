/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolFieldOutputs_h
#define regtoolFieldOutputs_h

// The outputs of a mapping that is not linear: the whole mapping as one ITK composite transform file, and
// the inverse mapping as a displacement field on the moving image's grid. Each output is written by one
// function that takes the final file name.

#include "itkAffineTransform.h"
#include "itkCastImageFilter.h"
#include "itkCompositeTransform.h"
#include "itkDisplacementFieldTransform.h"
#include "itkGeneralTransform.h"
#include "itkImageFileWriter.h"
#include "itkTransformFileWriter.h"
#include "itkTransformToDisplacementFieldFilter.h"
#include "qarxDisplacementFieldTransform.h"
#include "regtoolTransformExport.h"

#include <string>

namespace regtool_outputs
{
constexpr unsigned int Dimension = 3;
using StackType = itk::GeneralTransform<double, Dimension>;
using TransformType = itk::Transform<double, Dimension, Dimension>;
using LinearTransformType = itk::MatrixOffsetTransformBase<double, Dimension, Dimension>;
using AffineTransformType = itk::AffineTransform<double, Dimension>;
using CompositeTransformType = itk::CompositeTransform<double, Dimension>;
using FieldTransformType = itk::DisplacementFieldTransform<double, Dimension>;
using FieldType = FieldTransformType::DisplacementFieldType;
using SingleFieldTransformType = qarx::DisplacementFieldTransform<double, Dimension>;

/** Whether a file name ends in .h5 or .hdf5, the names by which ITK's HDF5 transform IO is chosen. */
inline bool
isHdf5FileName(const std::string & fileName)
{
  const auto endsWith = [&fileName](const std::string & ending)
  {
    return fileName.size() > ending.size() &&
           fileName.compare(fileName.size() - ending.size(), ending.size(), ending) == 0;
  };
  return endsWith(".h5") || endsWith(".hdf5");
}

/** A displacement field transform of ITK's own on a copy, in double precision, of a single-precision field. */
inline FieldTransformType::Pointer
asFieldTransform(const SingleFieldTransformType & single)
{
  const auto * source = single.GetParametersAsVectorField();
  auto         transform = FieldTransformType::New();
  if (source == nullptr)
  {
    return transform;
  }
  auto cast = itk::CastImageFilter<SingleFieldTransformType::DisplacementFieldType, FieldType>::New();
  cast->SetInput(source);
  cast->Update();
  transform->SetDisplacementField(cast->GetOutput());
  return transform;
}

/** Walks a transform stack from the bottom (applied last) to the top, handing each run of matrix-and-offset
 * entries on as one flattened transform and every other entry as it is. */
template <typename TLinearRun, typename TOther>
void
forEachStackPart(const StackType & stack, TLinearRun linearRun, TOther other)
{
  auto run = StackType::New();
  for (StackType::SizeValueType position = 0; position < stack.GetNumberOfTransforms(); ++position)
  {
    const TransformType * entry = stack.GetNthTransform(position);
    if (dynamic_cast<const LinearTransformType *>(entry) != nullptr)
    {
      run->InsertTransform(entry);
      continue;
    }
    if (run->GetNumberOfTransforms() > 0)
    {
      linearRun(*run->GetGlobalLinearTransform());
      run->SetIdentity();
    }
    other(entry);
  }
  if (run->GetNumberOfTransforms() > 0)
  {
    linearRun(*run->GetGlobalLinearTransform());
  }
}

/** The stack as an ITK composite transform that maps every point as the stack does: linear runs become
 * affine transforms, fields displacement field transforms. An empty stack gives one identity transform. */
inline CompositeTransformType::Pointer
makeCompositeTransform(const StackType & stack)
{
  auto composite = CompositeTransformType::New();
  forEachStackPart(
    stack,
    [&composite](const LinearTransformType & linear) { composite->AddTransform(regtool_export::asAffine(linear)); },
    [&composite](const TransformType * entry)
    {
      if (const auto * single = dynamic_cast<const SingleFieldTransformType *>(entry))
      {
        composite->AddTransform(asFieldTransform(*single));
      }
      else
      {
        // The composite only reads its transforms while it is written.
        composite->AddTransform(const_cast<TransformType *>(entry));
      }
    });
  if (composite->GetNumberOfTransforms() == 0)
  {
    auto identity = AffineTransformType::New();
    composite->AddTransform(identity);
  }
  return composite;
}

/** Writes the whole mapping of the stack as one composite transform to an HDF5 transform file. */
inline void
writeCompositeTransform(const StackType & stack, const std::string & fileName)
{
  auto writer = itk::TransformFileWriterTemplate<double>::New();
  writer->SetFileName(fileName);
  writer->SetInput(makeCompositeTransform(stack));
  writer->Update();
}

/** The inverse of the stack's mapping, as a stack: the inverses of its parts in the reverse order. Throws when
 * a part has no inverse (a field without its inverse field, such as an initial field). */
inline StackType::Pointer
makeInverseStack(const StackType & stack)
{
  std::vector<TransformType::ConstPointer> inverses;
  forEachStackPart(
    stack,
    [&inverses](const LinearTransformType & linear)
    {
      auto inverse = LinearTransformType::New();
      if (!linear.GetInverse(inverse))
      {
        itkGenericExceptionMacro(<< "The linear part of the mapping is singular and has no inverse");
      }
      inverses.emplace_back(inverse.GetPointer());
    },
    [&inverses](const TransformType * entry)
    {
      // A displacement field transform has an inverse only when it carries its inverse field.
      const TransformType::InverseTransformBasePointer inverse = entry->GetInverseTransform();
      const auto * inverseTransform = dynamic_cast<const TransformType *>(inverse.GetPointer());
      if (inverseTransform == nullptr)
      {
        itkGenericExceptionMacro(<< "The " << entry->GetNameOfClass()
                                 << " of the mapping has no inverse: no inverse field can be written");
      }
      inverses.emplace_back(inverseTransform);
    });
  auto inverse = StackType::New();
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it)
  {
    inverse->InsertTransform(*it);
  }
  return inverse;
}

/** Writes the inverse of the stack's mapping as a displacement field on the grid of the reference (the
 * moving image): the point y of moving space goes to y + v(y) in fixed space. */
template <typename TImage>
void
writeInverseField(const StackType & stack, const TImage * reference, const std::string & fileName)
{
  using SamplerType = itk::TransformToDisplacementFieldFilter<FieldType, double>;
  auto sampler = SamplerType::New();
  sampler->SetTransform(makeInverseStack(stack));
  sampler->SetReferenceImage(reference);
  sampler->UseReferenceImageOn();
  auto writer = itk::ImageFileWriter<FieldType>::New();
  writer->SetFileName(fileName);
  writer->SetInput(sampler->GetOutput());
  writer->Update();
}
} // namespace regtool_outputs

#endif // regtoolFieldOutputs_h
