# Copies LIBRARY into FOLDER and writes its SHA-256, which the loader checks before loading it.
get_filename_component(_name ${LIBRARY} NAME)
file(MAKE_DIRECTORY ${FOLDER})
file(COPY_FILE ${LIBRARY} ${FOLDER}/${_name})
file(SHA256 ${FOLDER}/${_name} _digest)
file(WRITE ${FOLDER}/${_name}.sha256 "${_digest}\n")
