# Fails when a shipped image is larger than its flash budget; prints every image's size beside its
# budget either way.
#   cmake -DIMAGES="a.efi;b.efi" -DBUDGETS="8192;13312" [-DOPTIMIZED=OFF] -P CheckImageBudgets.cmake
# Unoptimised images (OPTIMIZED off, the debug preset) are not for flash and have no budget.
set(over)
foreach(image budget IN ZIP_LISTS IMAGES BUDGETS)
  file(SIZE ${image} size)
  get_filename_component(name ${image} NAME)
  if(DEFINED OPTIMIZED AND NOT OPTIMIZED)
    message(STATUS "${name}: ${size} bytes, unoptimised: NOT FOR FLASH, no budget")
    continue()
  endif()
  message(STATUS "${name}: ${size} bytes, budget ${budget}")
  if(size GREATER budget)
    list(APPEND over "${name} (${size} > ${budget})")
  endif()
endforeach()
if(over)
  list(JOIN over ", " over)
  message(FATAL_ERROR "image over its flash budget: ${over}")
endif()
