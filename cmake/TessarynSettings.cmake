# Build settings: values that are ours to choose. Tests never rely on these defaults.
set(TESSARYN_IDENTIFIER "app.tessaryn.desktop" CACHE STRING "Reverse-domain application identifier")
set(TESSARYN_PRODUCTION_HOST "tessaryn.app" CACHE STRING "Host of the production site")
set(TESSARYN_CANARY_HOST "canary.tessaryn.app" CACHE STRING "Host of the canary site")
set(TESSARYN_DEV_HOST "localhost" CACHE STRING "Loopback name of the development site")
set(TESSARYN_SECOND_DOMAIN "tessaryn.gg" CACHE STRING "Second site domain granted by the access tables")
set(TESSARYN_DISCORD_HOST "discord.com" CACHE STRING "Discord service main domain")
set(TESSARYN_DISCORD_CDN_HOST "cdn.discordapp.com" CACHE STRING "Discord content-delivery host")
set(TESSARYN_ROBLOX_HOST "roblox.com" CACHE STRING "Roblox site domain")
set(TESSARYN_DISCORD_APP_ID "0" CACHE STRING "Discord application identifier for Rich Presence")
set(TESSARYN_PACKAGE_MAINTAINER "Tessaryn <desktop@${TESSARYN_PRODUCTION_HOST}>" CACHE STRING "Maintainer named in the Debian package")
set(TESSARYN_UPDATER_PUBKEY "" CACHE STRING "minisign public key that signs releases: the Base64 of the whole .pub file (comment line and key line); empty: no update is offered")

# The settings reach the code as constants in <tessaryn_settings.h>; link
# tessaryn::settings to include it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/tessaryn_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/tessaryn_settings.h @ONLY)
add_library(tessaryn_settings INTERFACE)
add_library(tessaryn::settings ALIAS tessaryn_settings)
target_include_directories(tessaryn_settings INTERFACE ${PROJECT_BINARY_DIR}/generated)
