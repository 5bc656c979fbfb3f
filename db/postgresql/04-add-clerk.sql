-- ZEM 19 on PostgreSQL: adds one clerk and the clerk's own database role.
--   psql -v ON_ERROR_STOP=1 -d zem -v ClerkLogin=ivanova -v ClerkPassword=... \
--        -v ClerkDbLogin=zem_ivanova -v ClerkDbPassword=... -f 04-add-clerk.sql
-- Prints the clerk's id. The clerk must change the password at the first sign-in.
\set ON_ERROR_STOP 1
BEGIN;
CREATE ROLE :"ClerkDbLogin" LOGIN PASSWORD :'ClerkDbPassword' IN ROLE zem_clerk;
-- As the bootstrap role's (03-logins.sql): a group role's settings are not inherited.
ALTER ROLE :"ClerkDbLogin" SET statement_timeout = '7s';
ALTER ROLE :"ClerkDbLogin" SET lock_timeout = '5s';
ALTER ROLE :"ClerkDbLogin" SET idle_in_transaction_session_timeout = '30s';
-- The digest the client sends: MD5 of the password's bytes in code page 1251.
SELECT zem_add_clerk(:'ClerkLogin', upper(md5(convert_to(:'ClerkPassword', 'WIN1251'))),
    :'ClerkDbLogin', :'ClerkDbPassword') AS id_login;
COMMIT;
