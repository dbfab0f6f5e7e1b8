/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkRerozodarazaRudivuz_hxx
#define itkRerozodarazaRudivuz_hxx

#include "itkRerozodarazaRudivuz.h"

#include "itkCommandIterationUpdate.h"
#include "itkDefaultConvertPixelTraits.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMath.h"
#include "itkTransformFactory.h"
#include "itkTransformFileWriter.h"
#include "itkTransformToDisplacementFieldFilter.h"
#include "itkWarpImageFilter.h"
#include "qarxDisplacementFieldTransform.h"

#include <cmath>
#include <cstring>
#include <iostream>

namespace itk
{
// Drives registration of a moving image onto a fixed one. It holds both images, a map of
// registration methods keyed by id, and one general transform that stacks the results. Applying a
// method runs it on the moving image as carried through the stack so far, then adds its transform,
// so results accumulate; undo and redo shift transforms between the stack and a redo list. The
// export and write functions sample or convert that same stack. Changes to the stack call
// Modified(), which makes the pipeline regenerate the output. The output's pixels have to come
// from a subclass.
template <typename TImage>
RerozodarazaRudivuz<TImage>::RerozodarazaRudivuz()
{
  this->SetNumberOfRequiredOutputs(1);
  m_GeneralTransform = GeneralTransformType::New();
  // Inside a constructor the call resolves to this class's own MakeOutput(), not to an override in
  // a subclass.
  this->SetNthOutput(0, this->MakeOutput(0));
  // Transform files written by the factory hold this generic type; register it so that such a
  // file can be read back, for example as an initial transform.
  TransformFactory<LinearTransformType>::RegisterTransform();
}

// Hands the image to pipeline input 0 and to each method already in the map; methods added later
// receive it in AddRegistrationMethod().
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::SetFixedImage(ImageType * image)
{
  // The test compares pointers, not pixels: passing the same object again changes nothing, even if
  // its contents were edited in between, and does not mark the factory modified.
  if (image == m_FixedImage)
  {
    return;
  }
  m_FixedImage = image;
  this->SetNthInput(0, image);
  for (auto & entry : m_MethodMap)
  {
    entry.second->SetFixedImage(image);
  }
  this->Modified();
}

// Mirrors SetFixedImage() on pipeline input 1. The methods receive the raw moving image here;
// ApplyRegistrationMethod() replaces it with the factory's output just before a run.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::SetMovingImage(ImageType * image)
{
  if (image == m_MovingImage)
  {
    return;
  }
  m_MovingImage = image;
  this->SetNthInput(1, image);
  for (auto & entry : m_MethodMap)
  {
    entry.second->SetMovingImage(image);
  }
  this->Modified();
}

// Initializes each registered method, then clears the transform stack through Reset(). The loop
// stands outside the try block, so an exception from a method reaches the caller unchanged, while
// one from Reset() is printed and replaced by a general message.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::Initialize()
{
  for (auto & entry : m_MethodMap)
  {
    entry.second->Initialize();
  }
  try
  {
    this->Reset();
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err;
    itkExceptionMacro(<< "Error when initializing factory.");
  }
}

// Inserts the transform into the stack in addition to what is there, so a second call does not
// replace the first one's transform; m_InitialTransform remembers the latest. A null pointer is
// ignored.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::SetInitialTransform(const TransformConstPointer & transform)
{
  if (transform.IsNull())
  {
    return;
  }
  m_InitialTransform = transform;
  m_GeneralTransform->InsertTransform(m_InitialTransform);
  // The stack changed, so an output generated before no longer shows the moving image carried
  // through it: let the next update regenerate it.
  this->Modified();
}

// The id must be free and the method not null; both are checked before anything changes, so a
// rejected call leaves the map as it was.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::AddRegistrationMethod(MethodIdType id, RegistrationMethodPointer method)
{
  if (this->FindMethodById(id).IsNotNull())
  {
    itkExceptionMacro(<< "method id already exist !");
  }
  if (method.IsNull())
  {
    itkExceptionMacro(<< "cannot register a null method !");
  }
  // The method's observer list keeps a reference to the relay, so it outlives this function. The
  // relay is given the factory as its process object, to tie the method's progress events to it.
  auto relay = CommandIterationUpdate::New();
  method->AddObserver(ProgressEvent(), relay);
  relay->SetProcessObject(this);
  // Images set before the method was added are handed over here, as the setters reach the methods
  // in the map at the time of their call.
  if (m_MovingImage.IsNotNull())
  {
    method->SetMovingImage(m_MovingImage);
  }
  if (m_FixedImage.IsNotNull())
  {
    method->SetFixedImage(m_FixedImage);
  }
  m_MethodMap[id] = method;
}

// Drops the map's reference to the method. Transforms that the method already contributed stay in
// the stack.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::RemoveRegistrationMethod(MethodIdType id)
{
  if (this->FindMethodById(id).IsNull())
  {
    itkExceptionMacro(<< "method id doesn't exist !");
  }
  m_MethodMap.erase(id);
}

// Takes back the last transform by moving it to the redo list, from which Redo() can restore it.
// With an empty stack it returns before Modified(), so the output is not regenerated for nothing.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::Undo()
{
  if (m_GeneralTransform->GetNumberOfTransforms() == 0)
  {
    return;
  }
  m_GeneralTransform->MoveLastTransformToRedoList();
  this->Modified();
}

// Reverses one Undo(). An empty redo list leaves both the stack and the modification time alone.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::Redo()
{
  if (m_GeneralTransform->GetNumberOfRedoTransforms() == 0)
  {
    return;
  }
  m_GeneralTransform->MoveLastRedoTransformToStack();
  this->Modified();
}

// Runs the method with the given id against the current stack and adds its transform on success.
// Missing inputs and an unknown id throw before the stack is touched.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::ApplyRegistrationMethod(MethodIdType id)
{
  if (!this->CheckInputs())
  {
    itkExceptionMacro(<< "inputs not set correctly !");
  }
  RegistrationMethodPointer method = this->FindMethodById(id);
  if (method.IsNull())
  {
    itkExceptionMacro(<< "could not find requested method !");
  }

  // Images whose directions or origins differ by more than 0.001 are first brought together by an
  // inner transform, if that option is on. This happens just for an empty stack, since a later run
  // already starts from the transforms in it. The inner transform is an entry of its own and goes
  // in before the try block, so it remains in the stack if the method then fails.
  if (this->GetUseInnerTransformation() && this->CheckInputs() && m_GeneralTransform->GetNumberOfTransforms() == 0 &&
      !Self::CheckImagesConsistency(m_FixedImage, m_MovingImage, 0.001))
  {
    const LinearTransformPointer innerTransform =
      Self::GetTargetToSourceInnerTransform(m_FixedImage.GetPointer(), m_MovingImage.GetPointer());
    this->SetInitialTransform(innerTransform.GetPointer());
  }

  try
  {
    this->UpdateProgress(0.0f);
    method->SetFixedImage(this->GetFixedImage());
    // The method works on the moving image carried through the current stack: updating it pulls
    // the factory's output up to date first.
    method->SetMovingImage(this->GetOutput());
    method->Update();
    // Reached just when Update() did not throw, so a failed run adds no result to the stack.
    m_GeneralTransform->InsertTransform(method->GetTransform());
  }
  catch (ExceptionObject & err)
  {
    // Progress is brought to 1 on failure too, so observers see the run end before the exception
    // leaves.
    this->UpdateProgress(1.0f);
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "Error in RerozodarazaRudivuz<TImage>::ApplyRegistrationMethod ()");
  }
  this->UpdateProgress(1.0f);
  // The stack has grown, so the output has to be regenerated before the next method or writer uses
  // it.
  this->Modified();
}

// Returns null for an unknown id, which the add, remove and apply functions use as their test for
// existence. It uses find() because operator[] would insert a null entry, which the loops over the
// map would then dereference.
template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::FindMethodById(MethodIdType id) -> RegistrationMethodPointer
{
  const auto found = m_MethodMap.find(id);
  if (found == m_MethodMap.end())
  {
    return nullptr;
  }
  return found->second;
}

// Searches the map linearly and returns the first method whose name matches exactly, case
// included. Names are not checked for uniqueness when methods are added, so with duplicates the
// map's iteration order decides. A null argument or no match gives null.
template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::FindMethodByName(const char * name) -> RegistrationMethodPointer
{
  if (name == nullptr)
  {
    return nullptr;
  }
  for (const auto & entry : m_MethodMap)
  {
    const char * methodName = entry.second->GetMethodName();
    if (methodName != nullptr && std::strcmp(methodName, name) == 0)
    {
      return entry.second;
    }
  }
  return nullptr;
}

// Sets the general transform to identity and marks the output as outdated. The images, the
// registered methods and m_InitialTransform are left as they are, so an initial transform has to
// be set again to take part.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::Reset()
{
  m_GeneralTransform->SetIdentity();
  this->Modified();
}

// Each call creates a new reader and thus a new image object, so reading the same file again is
// not taken by SetFixedImage() for an unchanged image.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::ReadFixedImage(const char * filename)
{
  using ReaderType = ImageFileReader<ImageType, DefaultConvertPixelTraits<typename ImageType::PixelType>>;
  auto reader = ReaderType::New();
  reader->SetFileName(filename);
  try
  {
    // Forces the read here, inside the try block; otherwise a bad file would fail later, when
    // something first needs the pixels.
    reader->Update();
    this->SetFixedImage(reader->GetOutput());
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "Error in RerozodarazaRudivuz<TImage>::ReadFixedImage ()");
  }
}

template <typename TImage>
void
RerozodarazaRudivuz<TImage>::ReadMovingImage(const char * filename)
{
  using ReaderType = ImageFileReader<ImageType, DefaultConvertPixelTraits<typename ImageType::PixelType>>;
  auto reader = ReaderType::New();
  reader->SetFileName(filename);
  try
  {
    // As in ReadFixedImage(), the file is read before the image is handed on, so a failed read
    // leaves the previous moving image in place.
    reader->Update();
    this->SetMovingImage(reader->GetOutput());
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "Error in RerozodarazaRudivuz<TImage>::ReadMovingImage ()");
  }
}

template <typename TImage>
void
RerozodarazaRudivuz<TImage>::WriteOutput(const char * filename)
{
  if (!this->CheckInputs())
  {
    itkExceptionMacro(<< "inputs not set correctly !");
  }
  auto writer = ImageFileWriter<ImageType>::New();
  writer->SetFileName(filename);
  writer->SetInput(this->GetOutput());
  try
  {
    // The writer pulls the factory's output through the pipeline, so this catch also covers errors
    // from generating the image, not just from writing it.
    writer->Update();
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "Error in RerozodarazaRudivuz<TImage>::WriteOutput ()");
  }
}

// Errors while reducing the stack to one linear transform are printed and rethrown with a general
// message; errors while writing the file reach the caller as the writer throws them.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::WriteGlobalLinearTransform(const char * filename)
{
  if (!this->CheckInputs())
  {
    itkExceptionMacro(<< "inputs not set correctly !");
  }
  LinearTransformPointer linearTransform;
  try
  {
    linearTransform = this->ExportGlobalLinearTransform();
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "could not export linear transform !");
  }
  auto writer = TransformFileWriterTemplate<double>::New();
  writer->SetFileName(filename);
  writer->SetInput(linearTransform);
  writer->Update();
}

// Writes the field in pieces instead of calling ExportGlobalDisplacementField(), which computes it
// whole in memory.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::WriteGlobalDisplacementField(const char * filename)
{
  if (!this->CheckInputs())
  {
    itkExceptionMacro(<< "inputs not set correctly !");
  }
  typename DisplacementFieldSamplerType::Pointer sampler;
  try
  {
    sampler = this->MakeGlobalDisplacementFieldSampler();
    // Settles the field's size and geometry without computing any vectors; the byte count below
    // needs the size.
    sampler->UpdateOutputInformation();
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "could not export displacement field !");
  }
  // The number of pieces is this byte count divided by DisplacementFieldPieceBytes, rounded up: a
  // field of 2.5 pieces gives 3, one of exactly 2 pieces gives 2.
  const SizeValueType fieldBytes = sampler->GetOutput()->GetLargestPossibleRegion().GetNumberOfPixels() *
                                   sizeof(typename DisplacementFieldType::PixelType);
  auto writer = ImageFileWriter<DisplacementFieldType>::New();
  writer->SetFileName(filename);
  writer->SetInput(sampler->GetOutput());
  // The writer splits along the slowest axis, no finer than a slice, and writes whole when the format cannot
  // write in pieces.
  writer->SetNumberOfStreamDivisions(
    static_cast<unsigned int>((fieldBytes + DisplacementFieldPieceBytes - 1) / DisplacementFieldPieceBytes));
  // The vectors are computed during the writer's Update(), as it requests each piece from the
  // sampler.
  this->UpdateProgress(0.0f);
  writer->Update();
  this->UpdateProgress(1.0f);
}

template <typename TImage>
void
RerozodarazaRudivuz<TImage>::WriteWarpedImage(const char * filename)
{
  if (!this->CheckInputs())
  {
    itkExceptionMacro(<< "inputs not set correctly !");
  }
  WarpedImagePointer warpedImage;
  try
  {
    warpedImage = this->ExportWarpedImage();
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "could not write warped image !");
  }
  auto writer = ImageFileWriter<WarpedImageType>::New();
  writer->SetFileName(filename);
  writer->SetInput(warpedImage);
  writer->Update();
}

template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::ExportGlobalLinearTransform() -> LinearTransformPointer
{
  return m_GeneralTransform->GetGlobalLinearTransform();
}

// Builds the filter that samples the stack into a displacement field, but does not run it:
// ExportGlobalDisplacementField() updates it at once, WriteGlobalDisplacementField() lets the
// writer stream it.
template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::MakeGlobalDisplacementFieldSampler() -> typename DisplacementFieldSamplerType::Pointer
{
  using FieldTransformType = qarx::DisplacementFieldTransform<double, ImageDimension>;

  auto sampler = DisplacementFieldSamplerType::New();
  sampler->SetTransform(m_GeneralTransform);

  const ImageBase<ImageDimension> * gridSource = nullptr;
  if (this->CheckInputs())
  {
    gridSource = m_FixedImage;
  }
  else
  {
    // Without both images the grid can only come from a field that the stack's one transform carries.
    if (m_GeneralTransform->GetNumberOfTransforms() == 1)
    {
      // The cast gives null for any other kind of transform, which has no grid of its own; the
      // function then throws below.
      const auto * fieldTransform = dynamic_cast<const FieldTransformType *>(m_GeneralTransform->GetNthTransform(0));
      if (fieldTransform != nullptr)
      {
        gridSource = fieldTransform->GetParametersAsVectorField();
      }
    }
    if (gridSource == nullptr)
    {
      itkExceptionMacro(<< "cannot export displacement field, wrong input type !");
    }
  }

  // Start index, size, spacing, origin and direction are copied together, so an index in the field
  // denotes the same physical point as in the grid source. The extent is the source's requested
  // region, which may be smaller than its whole image.
  sampler->SetOutputStartIndex(gridSource->GetRequestedRegion().GetIndex());
  sampler->SetSize(gridSource->GetRequestedRegion().GetSize());
  sampler->SetOutputSpacing(gridSource->GetSpacing());
  sampler->SetOutputOrigin(gridSource->GetOrigin());
  sampler->SetOutputDirection(gridSource->GetDirection());

  auto relay = CommandIterationUpdate::New();
  sampler->AddObserver(ProgressEvent(), relay);
  relay->SetProcessObject(this);
  return sampler;
}

template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::ExportGlobalDisplacementField() -> DisplacementFieldPointer
{
  // Outside the try block, so the exception for a missing grid reaches the caller with its own
  // message.
  const auto sampler = this->MakeGlobalDisplacementFieldSampler();
  this->UpdateProgress(0.0f);
  try
  {
    sampler->Update();
  }
  catch (ExceptionObject & err)
  {
    this->UpdateProgress(1.0f);
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "Error during displacement field export");
  }
  this->UpdateProgress(1.0f);
  // The returned smart pointer keeps the field alive after the local sampler is gone.
  return sampler->GetOutput();
}

// Makes the stack's deformation visible: draws a regular grid of lines in the moving image's frame
// and warps it with the global displacement field.
template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::ExportWarpedImage() -> WarpedImagePointer
{
  using WarperType = WarpImageFilter<WarpedImageType, WarpedImageType, DisplacementFieldType>;
  using GridIteratorType = ImageRegionIteratorWithIndex<WarpedImageType>;
  using IndexValueType = typename WarpedImageType::IndexValueType;

  DisplacementFieldPointer field;
  try
  {
    field = this->ExportGlobalDisplacementField();
  }
  catch (ExceptionObject & err)
  {
    std::cerr << err << std::endl;
    itkExceptionMacro(<< "could not export warped image !");
  }

  // The grid is drawn in the moving image's frame, one line every extent / WarperGridSize voxels.
  if (m_MovingImage.IsNull())
  {
    // The field can be exported without a moving image, from a lone displacement field transform,
    // so its success does not prove that one is present.
    itkExceptionMacro(<< "cannot draw the warped grid without a moving image !");
  }
  const auto & movingSize = m_MovingImage->GetLargestPossibleRegion().GetSize();
  // Tested before dividing: a step of extent / 0 would not be a number at all.
  const auto stepX =
    m_WarperGridSize == 0
      ? 0u
      : static_cast<uint32_t>(static_cast<double>(movingSize[0]) / static_cast<double>(m_WarperGridSize));
  const auto stepY =
    m_WarperGridSize == 0
      ? 0u
      : static_cast<uint32_t>(static_cast<double>(movingSize[1]) / static_cast<double>(m_WarperGridSize));
  // The steps are truncated to whole voxels: an extent of 256 with grid size 10 gives 25, so lines
  // fall at 0, 25, up to 250. An extent of 5 gives 0, which would make the remainder below a
  // division by zero.
  if (stepX == 0 || stepY == 0)
  {
    itkExceptionMacro(<< "WarperGridSize " << m_WarperGridSize
                      << " must be at least 1 and at most the moving image's extent along x and y !");
  }

  this->UpdateProgress(0.0f);

  auto grid = WarpedImageType::New();
  grid->SetRegions(m_MovingImage->GetRequestedRegion());
  grid->SetOrigin(m_MovingImage->GetOrigin());
  grid->SetSpacing(m_MovingImage->GetSpacing());
  grid->SetDirection(m_MovingImage->GetDirection());
  grid->Allocate();
  grid->FillBuffer(0);

  for (GridIteratorType it(grid, grid->GetRequestedRegion()); !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    // Tests x and y alone, so in a volume the lines repeat on each slice and form sheets along z.
    // The steps are cast to the signed index type, so a negative index that is a multiple of the
    // step also gets a line.
    if (index[0] % static_cast<IndexValueType>(stepX) == 0 || index[1] % static_cast<IndexValueType>(stepY) == 0)
    {
      it.Set(255);
    }
  }

  auto warper = WarperType::New();
  warper->SetInput(grid);
  // The result takes the field's geometry, not the grid's. For each output point the filter adds
  // the displacement found there and reads the grid at the resulting position.
  warper->SetOutputSpacing(field->GetSpacing());
  warper->SetOutputOrigin(field->GetOrigin());
  warper->SetOutputDirection(field->GetDirection());
  warper->SetDisplacementField(field);

  auto relay = CommandIterationUpdate::New();
  warper->AddObserver(ProgressEvent(), relay);
  relay->SetProcessObject(this);
  this->UpdateProgress(0.0f);

  try
  {
    warper->Update();
  }
  catch (ExceptionObject & err)
  {
    this->UpdateProgress(1.0f);
    std::cerr << err << std::endl;
    // A failed warp gives a null pointer, whereas the failures earlier in this function throw.
    return nullptr;
  }
  this->UpdateProgress(1.0f);
  return warper->GetOutput();
}

// True just when resampling is set to be skipped but the images' directions or origins disagree. A
// missing image counts as disagreement, because the consistency check returns false for null.
template <typename TImage>
bool
RerozodarazaRudivuz<TImage>::CheckForceResampling()
{
  if (!this->GetSkipResampling())
  {
    return false;
  }
  return !Self::CheckImagesConsistency(m_FixedImage, m_MovingImage, 0.001);
}

// Compares direction matrices and origins element by element; spacing and size are not looked at.
// One absolute tolerance serves both: at 0.001, origins 0.0005 apart on an axis pass and origins
// 0.002 apart fail.
template <typename TImage>
bool
RerozodarazaRudivuz<TImage>::CheckImagesConsistency(const ImageType * first, const ImageType * second, double tolerance)
{
  if (first == nullptr || second == nullptr)
  {
    return false;
  }
  const auto & firstDirection = first->GetDirection();
  const auto & secondDirection = second->GetDirection();
  for (unsigned int row = 0; row < ImageDimension; ++row)
  {
    for (unsigned int column = 0; column < ImageDimension; ++column)
    {
      if (std::abs(secondDirection[row][column] - firstDirection[row][column]) > tolerance)
      {
        return false;
      }
    }
  }
  const auto & firstOrigin = first->GetOrigin();
  const auto & secondOrigin = second->GetOrigin();
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    if (std::abs(secondOrigin[axis] - firstOrigin[axis]) > tolerance)
    {
      return false;
    }
  }
  return true;
}

// Builds a linear transform from the two images' directions and origins, to superimpose their
// frames before the first registration.
template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::GetTargetToSourceInnerTransform(ImageConstPointer fixedImage,
                                                             ImageConstPointer movingImage) -> LinearTransformPointer
{
  if (fixedImage.IsNull() || movingImage.IsNull())
  {
    itkGenericExceptionMacro(<< "The inner transform needs both a fixed and a moving image");
  }

  auto result = LinearTransformType::New();
  result->SetIdentity();
  auto fixedFrame = LinearTransformType::New();
  fixedFrame->SetIdentity();
  auto fixedFrameInverse = LinearTransformType::New();

  // A frame transform x -> D^T x + origin, as 12 parameters: the matrix row by row, then the
  // translation.
  const auto frameParameters = [](const ImageType * image)
  {
    typename LinearTransformType::ParametersType parameters(ImageDimension * ImageDimension + ImageDimension);
    const auto &                                 direction = image->GetDirection();
    for (unsigned int row = 0; row < ImageDimension; ++row)
    {
      for (unsigned int column = 0; column < ImageDimension; ++column)
      {
        // The indices are swapped to store the transpose. In 3D, row 1 and column 2 go to
        // parameter 5, taken from direction[2][1]; the origin fills parameters 9 to 11.
        parameters[ImageDimension * row + column] = direction[column][row];
      }
    }
    for (unsigned int axis = 0; axis < ImageDimension; ++axis)
    {
      parameters[ImageDimension * ImageDimension + axis] = image->GetOrigin()[axis];
    }
    return parameters;
  };

  fixedFrame->SetParameters(frameParameters(fixedImage));
  fixedFrame->GetInverse(fixedFrameInverse);
  result->SetParameters(frameParameters(movingImage));
  // With false as second argument, the moving frame's transform applies first and the fixed
  // frame's inverse after it. For identity directions, a fixed origin at x = 10 and a moving one
  // at x = 4, the result is x + 4 - 10, which carries 10 to 4.
  result->Compose(fixedFrameInverse, false);
  return result;
}

template <typename TImage>
auto
RerozodarazaRudivuz<TImage>::MakeOutput(DataObjectPointerArraySizeType idx) -> DataObjectPointer
{
  if (idx != 0)
  {
    itkExceptionMacro(<< "MakeOutput request for an output number larger than the expected number of outputs");
  }
  // The raw pointer is converted to the returned smart pointer before the temporary one releases
  // the image, so the image survives the return.
  return ImageType::New().GetPointer();
}

// Leaves the requested region alone; GenerateOutputInformation() already sets it to the whole
// image.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::EnlargeOutputRequestedRegion(DataObject *)
{
}

template <typename TImage>
void
RerozodarazaRudivuz<TImage>::GenerateOutputInformation()
{
  // The fixed image gives the grid when asked for and present, the moving image otherwise. With
  // neither (or UseFixedImage Off and no moving image) the output keeps the geometry it has.
  ImageType * source =
    (m_UseFixedImage && m_FixedImage.IsNotNull()) ? m_FixedImage.GetPointer() : m_MovingImage.GetPointer();
  if (source == nullptr)
  {
    return;
  }
  // The superclass goes first so that the geometry set below prevails over whatever it puts on the
  // output.
  Superclass::GenerateOutputInformation();
  ImageType * output = this->GetOutput();
  if (output == nullptr)
  {
    return;
  }
  output->SetLargestPossibleRegion(source->GetLargestPossibleRegion());
  // Has to follow the line above, as it copies the largest possible region just set. The whole
  // image is thus requested, even if a consumer asked for less.
  output->SetRequestedRegionToLargestPossibleRegion();
  output->SetSpacing(source->GetSpacing());
  output->SetOrigin(source->GetOrigin());
  output->SetDirection(source->GetDirection());
}

// An update of the output ends in this exception unless a subclass overrides the method;
// WriteOutput() and ApplyRegistrationMethod() both trigger such an update.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::GenerateData()
{
  itkExceptionMacro(<< "this method should not be called from here but in sub-classes instead !");
}

// Prints the addresses of the objects, not their contents, so null images are fine here.
template <typename TImage>
void
RerozodarazaRudivuz<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  os << indent << "General Transform: " << m_GeneralTransform.GetPointer() << std::endl;
  os << indent << "Fixed Image: " << m_FixedImage.GetPointer() << std::endl;
  os << indent << "Moving Image: " << m_MovingImage.GetPointer() << std::endl;
}
} // end namespace itk

#endif // itkRerozodarazaRudivuz_hxx
