# Fails when a shipped image is larger than its flash budget; prints every image's size beside its
# budget either way.
#   cmake -DIMAGES="a.efi;b.efi" -DBUDGETS="8192;13312" -P CheckImageBudgets.cmake
set(over)
foreach(image budget IN ZIP_LISTS IMAGES BUDGETS)
  file(SIZE ${image} size)
  get_filename_component(name ${image} NAME)
  message(STATUS "${name}: ${size} bytes, budget ${budget}")
  if(size GREATER budget)
    list(APPEND over "${name} (${size} > ${budget})")
  endif()
endforeach()
if(over)
  list(JOIN over ", " over)
  message(FATAL_ERROR "image over its flash budget: ${over}")
endif()
