/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolQaPicture_h
#define regtoolQaPicture_h

// The QA picture (--qa=FILE.png): a person sees at a glance whether a registration worked. Three planes
// through the centre of the fixed image, each shown twice: as a checkerboard of the fixed and the registered
// image, and as the registered image with the fixed image's edges drawn over it in red. Made with ITK's own
// filters and PNG writer.

#include "itkBinaryThresholdImageFilter.h"
#include "itkCannyEdgeDetectionImageFilter.h"
#include "itkCastImageFilter.h"
#include "itkCheckerBoardImageFilter.h"
#include "itkComposeImageFilter.h"
#include "itkExtractImageFilter.h"
#include "itkGradientMagnitudeRecursiveGaussianImageFilter.h"
#include "itkIdentityTransform.h"
#include "itkImageFileWriter.h"
#include "itkImageToHistogramFilter.h"
#include "itkIntensityWindowingImageFilter.h"
#include "itkLinearInterpolateImageFunction.h"
#include "itkMaskNegatedImageFilter.h"
#include "itkMaximumImageFilter.h"
#include "itkMinimumMaximumImageCalculator.h"
#include "itkPNGImageIO.h"
#include "itkRGBPixel.h"
#include "itkResampleImageFilter.h"
#include "itkTileImageFilter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace regtool_qa
{
/** Each panel is a square of this many pixels; the picture has 3 columns (the axial, coronal and sagittal
 * planes through the fixed image's centre, in physical space) and 2 rows (checkerboard, then edges). */
constexpr unsigned int PanelSize = 256;
constexpr unsigned int NumberOfPlanes = 3;
/** Squares of the checkerboard along each side of a panel. */
constexpr unsigned int CheckerSquares = 8;
/** Robust intensity window: these percentiles of each image map to black and white. */
constexpr double LowerPercentile = 0.01;
constexpr double UpperPercentile = 0.99;
/** Smoothing of the edge detection, in square pixels of a panel. */
constexpr double EdgeVariance = 2.0;

using PanelType = itk::Image<float, 2>;
using GreyPanelType = itk::Image<unsigned char, 2>;
using ColourPixelType = itk::RGBPixel<unsigned char>;
using ColourPanelType = itk::Image<ColourPixelType, 2>;

/** The legend of the picture, row by row, for the run record and the cohort report. */
inline std::array<std::array<const char *, NumberOfPlanes>, 2>
PanelNames()
{
  return { { { "axial checkerboard", "coronal checkerboard", "sagittal checkerboard" },
             { "axial edges", "coronal edges", "sagittal edges" } } };
}

/** The intensities at the lower and upper percentile of the image. */
template <typename TImage>
std::array<double, 2>
RobustWindow(const TImage * image)
{
  using HistogramFilterType = itk::Statistics::ImageToHistogramFilter<TImage>;
  auto                                            filter = HistogramFilterType::New();
  typename HistogramFilterType::HistogramSizeType size(1);
  size.Fill(512);
  filter->SetInput(image);
  filter->SetHistogramSize(size);
  filter->SetAutoMinimumMaximum(true);
  filter->Update();
  const auto *          histogram = filter->GetOutput();
  std::array<double, 2> window{ { histogram->Quantile(0, LowerPercentile), histogram->Quantile(0, UpperPercentile) } };
  if (!(window[1] > window[0]))
  {
    window[1] = window[0] + 1.0;
  }
  return window;
}

/** The physical axes of a panel: rightwards, downwards and out of the plane, in the patient coordinates of
 * ITK (x towards the left, y towards the back, z up). Axial planes are seen from below with the front up,
 * coronal planes from the front and sagittal planes from the side, the head up in both. */
inline std::array<itk::Vector<double, 3>, 3>
PlaneAxes(unsigned int plane)
{
  using VectorType = itk::Vector<double, 3>;
  VectorType x(0.0);
  VectorType y(0.0);
  VectorType z(0.0);
  x[0] = y[1] = z[2] = 1.0;
  switch (plane)
  {
    case 0:
      return { { x, y, z } };
    case 1:
      return { { x, -z, y } };
    default:
      return { { y, -z, x } };
  }
}

/** The plane through the centre of the grid's image, normal to one of the patient axes (0: axial, 1: coronal,
 * 2: sagittal), sampled from the image on a square panel that holds the whole of the grid's extent in that
 * plane at its physical proportions. */
template <typename TImage>
PanelType::Pointer
SamplePlane(const TImage * image, const TImage * grid, unsigned int plane)
{
  using SlabType = itk::Image<float, 3>;
  const std::array<itk::Vector<double, 3>, 3> axes = PlaneAxes(plane);

  // The grid's centre and its extent along the panel's two axes, from the corners of its voxels.
  const auto &                    region = grid->GetLargestPossibleRegion();
  itk::ContinuousIndex<double, 3> centreIndex;
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    centreIndex[axis] = region.GetIndex(axis) + (region.GetSize(axis) - 1) / 2.0;
  }
  typename TImage::PointType centre;
  grid->TransformContinuousIndexToPhysicalPoint(centreIndex, centre);
  std::array<double, 2> extent{ { 0.0, 0.0 } };
  for (unsigned int corner = 0; corner < 8; ++corner)
  {
    itk::ContinuousIndex<double, 3> cornerIndex;
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      cornerIndex[axis] = region.GetIndex(axis) - 0.5 + (((corner >> axis) & 1) ? region.GetSize(axis) : 0);
    }
    typename TImage::PointType cornerPoint;
    grid->TransformContinuousIndexToPhysicalPoint(cornerIndex, cornerPoint);
    for (unsigned int panelAxis = 0; panelAxis < 2; ++panelAxis)
    {
      extent[panelAxis] = std::max(extent[panelAxis], 2.0 * std::abs((cornerPoint - centre) * axes[panelAxis]));
    }
  }
  const double panelSpacing = std::max(extent[0], extent[1]) / PanelSize;

  typename SlabType::DirectionType direction;
  for (unsigned int row = 0; row < 3; ++row)
  {
    for (unsigned int column = 0; column < 3; ++column)
    {
      direction(row, column) = axes[column][row];
    }
  }
  typename SlabType::PointType origin = centre;
  const double                 halfWidth = (PanelSize - 1) / 2.0 * panelSpacing;
  for (unsigned int row = 0; row < 3; ++row)
  {
    origin[row] -= halfWidth * (axes[0][row] + axes[1][row]);
  }

  using ResampleType = itk::ResampleImageFilter<TImage, SlabType, double>;
  auto resample = ResampleType::New();
  resample->SetInput(image);
  resample->SetTransform(itk::IdentityTransform<double, 3>::New());
  resample->SetInterpolator(itk::LinearInterpolateImageFunction<TImage, double>::New());
  resample->SetDefaultPixelValue(0);
  resample->SetOutputOrigin(origin);
  resample->SetOutputSpacing(panelSpacing);
  resample->SetOutputDirection(direction);
  typename SlabType::SizeType slabSize{ { PanelSize, PanelSize, 1 } };
  resample->SetSize(slabSize);

  using ExtractType = itk::ExtractImageFilter<SlabType, PanelType>;
  auto                          extract = ExtractType::New();
  typename SlabType::RegionType planeRegion({ { 0, 0, 0 } }, { { PanelSize, PanelSize, 0 } });
  extract->SetInput(resample->GetOutput());
  extract->SetExtractionRegion(planeRegion);
  extract->SetDirectionCollapseToIdentity();
  extract->Update();
  // From here on a panel is a plain grid of pixels: the edge detection's scale and thresholds are in pixels.
  PanelType::Pointer panel = extract->GetOutput();
  panel->DisconnectPipeline();
  panel->SetSpacing(1.0);
  panel->SetOrigin(0.0);
  return panel;
}

/** The panel's intensities mapped from the window to 0..255. */
inline PanelType::Pointer
Windowed(const PanelType * panel, const std::array<double, 2> & window)
{
  using WindowType = itk::IntensityWindowingImageFilter<PanelType, PanelType>;
  auto filter = WindowType::New();
  filter->SetInput(panel);
  filter->SetWindowMinimum(static_cast<float>(window[0]));
  filter->SetWindowMaximum(static_cast<float>(window[1]));
  filter->SetOutputMinimum(0.0f);
  filter->SetOutputMaximum(255.0f);
  filter->Update();
  return filter->GetOutput();
}

inline GreyPanelType::Pointer
ToGrey(const PanelType * panel)
{
  auto cast = itk::CastImageFilter<PanelType, GreyPanelType>::New();
  cast->SetInput(panel);
  cast->Update();
  return cast->GetOutput();
}

inline ColourPanelType::Pointer
ToColour(const GreyPanelType * red, const GreyPanelType * green, const GreyPanelType * blue)
{
  auto compose = itk::ComposeImageFilter<GreyPanelType, ColourPanelType>::New();
  compose->SetInput(0, red);
  compose->SetInput(1, green);
  compose->SetInput(2, blue);
  compose->Update();
  return compose->GetOutput();
}

/** Fixed and registered panels (windowed to 0..255) alternating in squares. */
inline ColourPanelType::Pointer
CheckerboardPanel(const PanelType * fixedPanel, const PanelType * registeredPanel)
{
  auto checker = itk::CheckerBoardImageFilter<GreyPanelType>::New();
  checker->SetInput1(ToGrey(fixedPanel));
  checker->SetInput2(ToGrey(registeredPanel));
  itk::CheckerBoardImageFilter<GreyPanelType>::PatternArrayType pattern;
  pattern.Fill(CheckerSquares);
  checker->SetCheckerPattern(pattern);
  checker->Update();
  GreyPanelType::Pointer grey = checker->GetOutput();
  return ToColour(grey, grey, grey);
}

/** The registered panel in grey with the fixed panel's Canny edges in red. */
inline ColourPanelType::Pointer
EdgePanel(const PanelType * fixedPanel, const PanelType * registeredPanel)
{
  // Canny's hysteresis thresholds: 24 grey levels a pixel, or less on a panel whose steepest edge is gentler
  // (a small, smooth image spread over the panel), so that its main outlines are drawn all the same.
  auto gradient = itk::GradientMagnitudeRecursiveGaussianImageFilter<PanelType, PanelType>::New();
  gradient->SetInput(fixedPanel);
  gradient->SetSigma(std::sqrt(EdgeVariance));
  auto range = itk::MinimumMaximumImageCalculator<PanelType>::New();
  gradient->Update();
  range->SetImage(gradient->GetOutput());
  range->ComputeMaximum();
  const float steepest = range->GetMaximum();
  const float upper = std::min(24.0f, 0.3f * steepest);

  auto canny = itk::CannyEdgeDetectionImageFilter<PanelType, PanelType>::New();
  canny->SetInput(fixedPanel);
  canny->SetVariance(EdgeVariance);
  canny->SetUpperThreshold(upper);
  canny->SetLowerThreshold(upper / 2.0f);

  auto edges = itk::BinaryThresholdImageFilter<PanelType, GreyPanelType>::New();
  edges->SetInput(canny->GetOutput());
  // A flat panel has no edges; Canny with thresholds of 0 would mark every pixel.
  edges->SetLowerThreshold(steepest > 1.0f ? 0.5f : itk::NumericTraits<float>::max());
  edges->SetInsideValue(255);
  edges->SetOutsideValue(0);
  edges->Update();

  GreyPanelType::Pointer registered = ToGrey(registeredPanel);
  auto                   red = itk::MaximumImageFilter<GreyPanelType, GreyPanelType>::New();
  red->SetInput1(registered);
  red->SetInput2(edges->GetOutput());
  red->Update();
  auto others = itk::MaskNegatedImageFilter<GreyPanelType, GreyPanelType>::New();
  others->SetInput(registered);
  others->SetMaskImage(edges->GetOutput());
  others->Update();
  return ToColour(red->GetOutput(), others->GetOutput(), others->GetOutput());
}

/** Writes the QA picture of a registration to the given file, as PNG whatever its name. The registered image
 * is read in physical space: every panel samples both images at the same points of the fixed image's planes.
 * Throws itk::ExceptionObject when it cannot write. */
template <typename TImage>
void
WriteQaPicture(const std::string & fileName, const TImage * fixedImage, const TImage * registeredImage)
{
  const std::array<double, 2> fixedWindow = RobustWindow(fixedImage);
  const std::array<double, 2> registeredWindow = RobustWindow(registeredImage);

  using TileType = itk::TileImageFilter<ColourPanelType, ColourPanelType>;
  auto                                                     tile = TileType::New();
  std::array<ColourPanelType::Pointer, 2 * NumberOfPlanes> panels;
  // Columns: the axial, coronal and sagittal planes.
  for (unsigned int column = 0; column < NumberOfPlanes; ++column)
  {
    const PanelType::Pointer fixedPanel = Windowed(SamplePlane(fixedImage, fixedImage, column), fixedWindow);
    const PanelType::Pointer registeredPanel =
      Windowed(SamplePlane(registeredImage, fixedImage, column), registeredWindow);
    panels[column] = CheckerboardPanel(fixedPanel, registeredPanel);
    panels[NumberOfPlanes + column] = EdgePanel(fixedPanel, registeredPanel);
  }
  for (unsigned int index = 0; index < panels.size(); ++index)
  {
    tile->SetInput(index, panels[index]);
  }
  TileType::LayoutArrayType layout;
  layout[0] = NumberOfPlanes;
  layout[1] = 2;
  tile->SetLayout(layout);

  auto writer = itk::ImageFileWriter<ColourPanelType>::New();
  writer->SetImageIO(itk::PNGImageIO::New());
  writer->SetFileName(fileName);
  writer->SetInput(tile->GetOutput());
  writer->Update();
}
} // namespace regtool_qa

#endif // regtoolQaPicture_h
