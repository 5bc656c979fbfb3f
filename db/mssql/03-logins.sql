-- ZEM 19 on SQL Server: the bootstrap login, the clerks' role and their rights.
--   sqlcmd -S SERVER -E -b -v DatabaseName=ZEM BootstrapLogin=zem_start
--          BootstrapPassword=... -i 03-logins.sql
-- Nobody is granted anything else: no delete anywhere, no update but of the columns of
-- mark_mag that the desk writes, and
-- ZEM_USERS and ZEM_RELEASE are read by GET_USER alone.
:on error exit

USE [$(DatabaseName)];
GO

-- The bootstrap login of the workstations' settings file, which holds at most 20 characters
-- of login and of password. It may run GET_USER and nothing else.
CREATE LOGIN [$(BootstrapLogin)] WITH PASSWORD = N'$(BootstrapPassword)',
    DEFAULT_DATABASE = [$(DatabaseName)], CHECK_EXPIRATION = OFF;
CREATE USER [$(BootstrapLogin)] FOR LOGIN [$(BootstrapLogin)];
GRANT EXECUTE ON dbo.GET_USER TO [$(BootstrapLogin)];
GO

-- The clerks: the database login of every clerk (04-add-clerk.sql) is a member.
CREATE ROLE zem_clerk;
GO

-- Registers of issued and returned sheets, and who may register which sheet.
GRANT SELECT ON dbo.pas_rot_giv TO zem_clerk;
GRANT SELECT ON dbo.pas_rot_ret TO zem_clerk;
GRANT SELECT ON dbo.mm_user TO zem_clerk;
GRANT SELECT ON dbo.ee TO zem_clerk;

-- The reference tables behind the grade record's lookups.
GRANT SELECT ON dbo.examination TO zem_clerk;
GRANT SELECT ON dbo.estimation TO zem_clerk;
GRANT SELECT ON dbo.f_est TO zem_clerk;
GRANT SELECT ON dbo.gr_sem_disc_exam TO zem_clerk;
GRANT SELECT ON dbo.t_fio TO zem_clerk;
GRANT SELECT ON dbo.semester TO zem_clerk;
GRANT SELECT ON dbo.[group] TO zem_clerk;
GRANT SELECT ON dbo.s_fio TO zem_clerk;

-- The return of a sheet and the audit of a saved grade record.
GRANT INSERT ON dbo.pas_rot_ret TO zem_clerk;
GRANT INSERT ON dbo.ZEM_LOG TO zem_clerk;

-- The grade record: read through GET_MARK_MAG, saved as
-- UPDATE mark_mag SET ... WHERE id_mark_mag = ? AND zem_version = ?, the version as read.
-- That WHERE reads the key and the version, which needs select on those two columns; the
-- others stay unreadable but through GET_MARK_MAG. Only the columns that the desk writes may
-- change: the mark, the teacher, the sheet's number and date, the form of the grade sheet.
GRANT EXECUTE ON dbo.GET_MARK_MAG TO zem_clerk;
GRANT UPDATE (id_estimation, id_teacher, p35, p36, id_f_est) ON dbo.mark_mag TO zem_clerk;
GRANT SELECT (id_mark_mag, zem_version) ON dbo.mark_mag TO zem_clerk;
GO
