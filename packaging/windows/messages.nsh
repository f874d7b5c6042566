; The installer's own texts in English, the source language: the template takes
; them from here, and the build adds each language's from locales/*.po
; (frontend/tools/locales.mjs nsis). NSIS's own pages bring their languages.
LangString MSG_DIR_TOP ${LANG_ENGLISH} "${PRODUCT} is installed in a folder inside $PROGRAMFILES64, where only administrators can change the program."
LangString MSG_UN_COMPONENTS_TOP ${LANG_ENGLISH} "The program is always removed. Your settings and the window's saved data stay unless you tick them."
LangString MSG_NEEDS_64BIT ${LANG_ENGLISH} "${PRODUCT} needs a 64-bit Windows."
LangString MSG_RUNNING ${LANG_ENGLISH} "${PRODUCT} is running. Choose Exit in its tray menu, then Retry."
LangString MSG_PROGRAM_FILES_ONLY ${LANG_ENGLISH} "${PRODUCT} can only be installed in a folder inside $PROGRAMFILES64."
LangString MSG_START_NOW ${LANG_ENGLISH} "Start ${PRODUCT} now?"
LangString SEC_USER_DATA ${LANG_ENGLISH} "Your settings and the window's saved data"
LangString MSG_USER_DATA_LEFT ${LANG_ENGLISH} "Your settings and the window's saved data could not all be removed."
